// Guards the done log as a record that several processes append to and a full disk can tear:
// every whole record is read (the version 1 lines stored logs hold included), a torn line is
// passed over and named without taking the next record with it, and the lines that tell a rerun
// what an unfinished input already did are never taken for a finished input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "DoneLog.h"
#include "SpoolFiles.h"
#include "support/StatusCheck.h"

namespace fs = std::filesystem;

namespace {

class DoneLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("fa-donelog-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        log = (dir / "done.log").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    void appendRaw(const std::string& text) const { std::ofstream(log, std::ios::app | std::ios::binary) << text; }
    std::string content() const {
        std::stringstream s;
        s << std::ifstream(log, std::ios::binary).rdbuf();
        return s.str();
    }
    gw::DoneLog load() const {
        gw::DoneLog done;
        EXPECT_TRUE(spooltest::isOk(gw::DoneLog::load(log, done)));
        return done;
    }

    fs::path dir;
    std::string log;
};

TEST_F(DoneLogTest, ARecordCarriesItsVersionAndTimeAndOldLinesStillRead) {
    // As version 1 wrote them (keys in alphabetical order, no time), with and without "removed".
    appendRaw(R"({"digest":"d1","files":["/s/outbox/q1.eml"],"input":"a.eml","outcome":"delivered","queue_id":"q1","v":1})"
              "\n");
    appendRaw(R"({"digest":"d2","files":[],"input":"b.eml","outcome":"delivered","queue_id":"q2","removed":["/s/deferred/q2.eml.claimed"],"v":1})"
              "\n");
    ASSERT_TRUE(spooltest::isOk(gw::appendDoneRecord(log, {"d3", "q3", "c.eml", "held", {"/s/hold/q3.eml"}})));

    gw::DoneLog done = load();
    EXPECT_EQ(done.size(), 3u);
    ASSERT_NE(done.find("d1"), nullptr);
    EXPECT_EQ(done.find("d1")->outcome, "delivered");
    EXPECT_TRUE(done.committed("/s/outbox/q1.eml"));
    EXPECT_TRUE(done.removed("/s/deferred/q2.eml.claimed"));
    ASSERT_NE(done.find("d3"), nullptr);
    EXPECT_EQ(done.find("d3")->queueId, "q3");
    EXPECT_TRUE(done.committed("/s/hold/q3.eml"));
    EXPECT_TRUE(done.ignored().empty());

    std::string last = content().substr(content().rfind('\n', content().size() - 2) + 1);
    EXPECT_EQ(last.rfind(R"({"v":2,"time":")", 0), 0u) << last;
    auto j = nlohmann::json::parse(last);
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << j["time"];
}

TEST_F(DoneLogTest, ATornLineIsPassedOverAndNeverSwallowsTheNextRecord) {
    ASSERT_TRUE(spooltest::isOk(gw::appendDoneRecord(log, {"d1", "q1", "a", "delivered", {}})));
    // What a full disk leaves: part of a record and no line end.
    appendRaw(R"({"v":2,"time":"2026-01-01T00:00:00.000Z","digest":"d2","queue_id":"q)");
    ASSERT_TRUE(spooltest::isOk(gw::appendDoneRecord(log, {"d3", "q3", "c", "delivered", {}})));
    ASSERT_TRUE(spooltest::isOk(gw::appendLine(log, "not json at all")));
    ASSERT_TRUE(spooltest::isOk(gw::appendDoneRecord(log, {"d4", "q4", "d", "delivered", {}})));
    // The last line's text landed whole, its line end did not: it is a record.
    appendRaw(gw::doneRecordLine({"d5", "q5", "e", "delivered", {}}));

    gw::DoneLog done = load();
    for (const char* d : {"d1", "d3", "d4", "d5"}) EXPECT_NE(done.find(d), nullptr) << d;
    EXPECT_EQ(done.find("d2"), nullptr);
    EXPECT_EQ(done.size(), 4u);
    EXPECT_EQ(done.ignored(), (std::vector<std::string>{"line 2 does not parse", "line 4 does not parse"}));
}

TEST_F(DoneLogTest, WhatAnUnfinishedInputDidIsNoFinishedInput) {
    gw::SentRecord sent{"d1", 2, "relay 127.0.0.1:25", gw::envelopeKey("a@x", {"b@y"}), "250 ok", {}};
    gw::RecipientOutcome refused;
    refused.address = "c@y";
    refused.code = 451;
    refused.reply = "451 later";
    refused.temporary = true;
    sent.refused.push_back(refused);
    ASSERT_TRUE(spooltest::isOk(gw::appendSentRecord(log, sent)));
    ASSERT_TRUE(spooltest::isOk(gw::appendLine(log, gw::outputRecordLine("d1", "/out/a.eml"))));

    gw::DoneLog done = load();
    EXPECT_EQ(done.size(), 0u);
    EXPECT_EQ(done.find("d1"), nullptr);
    EXPECT_EQ(done.sent("d1", 1), nullptr);
    const gw::SentRecord* s = done.sent("d1", 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->peer, "relay 127.0.0.1:25");
    EXPECT_EQ(s->envelope, gw::envelopeKey("a@x", {"b@y"}));
    EXPECT_NE(s->envelope, gw::envelopeKey("a@x", {"b@y", "c@y"}));
    EXPECT_EQ(s->reply, "250 ok");
    ASSERT_EQ(s->refused.size(), 1u);
    EXPECT_EQ(s->refused[0].address, "c@y");
    EXPECT_EQ(s->refused[0].code, 451);
    EXPECT_TRUE(s->refused[0].temporary);
    ASSERT_NE(done.output("d1"), nullptr);
    EXPECT_EQ(*done.output("d1"), "/out/a.eml");
    // An older reader keys finished inputs on "digest": these lines carry none.
    EXPECT_EQ(content().find("\"digest\""), std::string::npos);
}

TEST_F(DoneLogTest, ALogThatExistsButCannotBeReadIsAnErrorAndAMissingOneIsEmpty) {
    gw::DoneLog done;
    EXPECT_TRUE(spooltest::isOk(gw::DoneLog::load((dir / "none.log").string(), done)));
    EXPECT_EQ(done.size(), 0u);
    fs::create_directories(log);
    gw::Status loaded = gw::DoneLog::load(log, done);
    EXPECT_FALSE(loaded.ok());
    EXPECT_NE(loaded.text().find("cannot read done log"), std::string::npos) << loaded.text();
}

}  // namespace
