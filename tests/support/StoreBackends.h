#pragma once
// Tests that run once on each back end of the named-object store: an SQLite file in a temporary
// folder, and a PostgreSQL database in a private cluster that the first PostgreSQL test of the
// binary starts and the end of the suite stops. freshStore() gives a new empty store each call.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "policy/StoreTempDir.h"
#include "support/PostgresCluster.h"

namespace storetest {

enum class Backend { Sqlite, Postgres };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "SQLite" : "PostgreSQL";
}

class BackendTest : public ::testing::TestWithParam<Backend> {
public:
    static void TearDownTestSuite() { cluster().reset(); }

protected:
    static std::unique_ptr<pgtest::PostgresCluster>& cluster() {
        static std::unique_ptr<pgtest::PostgresCluster> c;
        return c;
    }

    // Starts the cluster once; skips the test without the PostgreSQL package.
    static bool needCluster() {
        if (!cluster()) cluster() = std::make_unique<pgtest::PostgresCluster>();
        return cluster()->available();
    }

    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        if (GetParam() == Backend::Postgres) {
            if (!needCluster()) GTEST_SKIP() << pgtest::PostgresCluster::skipReason();
            ASSERT_TRUE(cluster()->ok()) << cluster()->error();
        }
    }

    std::string freshStore(Backend backend) {
        static int stores = 0;  // the cluster lives as long as the process
        const std::string name = "store" + std::to_string(++stores);
        if (backend == Backend::Sqlite) return tmp.path(name + ".db");
        EXPECT_TRUE(cluster()->createDatabase(name)) << cluster()->error();
        return cluster()->uri(name);
    }
    std::string freshStore() { return freshStore(GetParam()); }

    TempDir tmp;
};

}  // namespace storetest
