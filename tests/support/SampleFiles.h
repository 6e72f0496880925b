#pragma once
// Files whose type the magic database knows from their first bytes (an ELF and a PE program, a
// PNG picture), and base64 as a mail program writes it, for tests that attach them to mail.
#include <cstddef>
#include <string>

namespace samplefiles {

inline std::string base64(const std::string& in) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    std::string lines;
    for (size_t at = 0; at < out.size(); at += 76)
        lines += out.substr(at, 76) + "\r\n";
    return lines;
}

// The first 64 bytes of a 64-bit x86-64 executable: enough for the magic database to know it.
inline std::string elfHeader() {
    std::string h(64, '\0');
    const unsigned char ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    for (size_t i = 0; i < sizeof ident; ++i)
        h[i] = static_cast<char>(ident[i]);
    h[16] = 2;     // ET_EXEC
    h[18] = 0x3E;  // EM_X86_64
    h[20] = 1;     // EV_CURRENT
    h[52] = 64;    // e_ehsize
    return h;
}

// A PNG signature and its header chunk: a 1x1 grey picture as far as the database reads.
inline std::string pngHeader() {
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\0\0\0\0", 29) + "\x3a\x7e\x9b\x55";
}

// A Windows program: the "MZ" header, its pointer to the PE header, and a PE header with its
// optional header (i386, GUI) empty but for the fields the magic database reads.
inline std::string peHeader() {
    std::string h(0x80 + 24 + 224, '\0');
    auto put16 = [&](size_t at, unsigned v) {
        h[at] = static_cast<char>(v & 0xFF);
        h[at + 1] = static_cast<char>(v >> 8);
    };
    h[0] = 'M';
    h[1] = 'Z';
    put16(2, 0x90);
    put16(4, 3);
    put16(8, 4);
    put16(12, 0xFFFF);
    put16(16, 0xB8);
    put16(24, 0x40);
    put16(0x3C, 0x80);  // e_lfanew
    h[0x80] = 'P';
    h[0x81] = 'E';
    put16(0x84, 0x14C);   // i386
    put16(0x86, 1);       // one section
    put16(0x94, 224);     // optional header size
    put16(0x96, 0x102);   // executable, 32-bit
    put16(0x98, 0x10B);   // PE32
    put16(0x98 + 68, 2);  // GUI subsystem
    return h;
}

// The bytes of base64 text; characters outside the alphabet (line breaks, padding) are skipped.
inline std::string unbase64(const std::string& in) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, value = 0;
    for (char ch : in) {
        const size_t at = abc.find(ch);
        if (at == std::string::npos) continue;
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace samplefiles
