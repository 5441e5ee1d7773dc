// The package signature field, and mkpkg's signatures checked with the
// openssl program as an independent verifier.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devroot.h"
#include "package/package.h"
#include "package/signature.h"

namespace pkgtest {
namespace {

// The tests run the mkpkg binary from the build tree as a separate process and judge it by exit
// status, output text and the file it leaves.
const std::string kMkpkg = BUILD_DIR "/tools/mkpkg/mkpkg";
// For a test key named a, a.pem is the private half given to mkpkg and a.pub.pem the public half
// given to mkpkg or openssl for checking.
const std::string kKeys = TEST_KEY_DIR;

Result Host(const std::vector<std::string>& argv) {
    return RunProgram(argv);
}

// Gives two lower-case digits per byte, high half first, so byte 0xba becomes "ba". The loop
// variable is unsigned char because a negative char would index before the table.
std::string HexOf(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// The hex text of 64 signature bytes: i = 0, 1, 2 give 01, 08, 0f, and i = 63 gives 442, cut to
// the byte ba. As 7 is odd, no byte value repeats within the 64, so a shifted or swapped byte
// shows up in a comparison.
const std::string kSig128 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i)
        s += HexOf(std::string(1, static_cast<char>(i * 7 + 1)));
    return s;
}();

// Passes the length along with the bytes, so a NUL inside the string reaches the parser and does
// not end the input early.
sig::Field Parse(const std::string& head) {
    return sig::ParseField(reinterpret_cast<const unsigned char*>(head.data()), head.size());
}

TEST(SignatureField, Forms) {
    // Four fields, 17 characters: whatever a case appends after the next '$' is the fifth field.
    const std::string base = "IN$F$B1216P05$123";
    const std::string field = "ed25519:0a1b2c3d:" + kSig128;
    // Eight characters of "ed25519:", eight key digits, a colon and 128 signature digits make 145.
    ASSERT_EQ(field.size(), sig::kFieldLength);
    using S = sig::FieldState;
    // Unsigned and Malformed must stay apart: a last field that starts as a signature but is wrong
    // in length, digits or place is Malformed, while a signature followed by another field, or
    // text that only resembles the prefix, such as "ed2551", leaves the head Unsigned.
    const struct {
        const char* name;
        std::string head;
        S state;
    } cases[] = {
        {"nothing read", "", S::Unsigned},
        {"no field", base + std::string(40, '\0'), S::Unsigned},
        {"fifth field", base + "$" + field + '\0', S::Present},
        {"sixth field", base + "$x$" + field, S::Present},
        {"as the fourth field", "IN$F$B1216P05$" + field, S::Malformed},
        {"not the last field", base + "$" + field + "$x", S::Unsigned},
        {"other fifth field", base + "$ed2551", S::Unsigned},
        {"one digit short", base + "$" + field.substr(0, field.size() - 1), S::Malformed},
        {"one digit more", base + "$" + field + "0", S::Malformed},
        {"no colon", base + "$ed25519:0a1b2c3d-" + kSig128, S::Malformed},
        {"upper case", base + "$ed25519:0A1B2C3D:" + kSig128, S::Malformed},
        {"non-hex", base + "$ed25519:0a1b2c3z:" + kSig128, S::Malformed},
        {"cut by the read", (base + "$" + field).substr(0, 100), S::Malformed},
        {"field after the head text", base + '\0' + "$" + field, S::Unsigned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c.head).State, c.state);
    }
}

TEST(SignatureField, SpanAndValues) {
    const std::string field = "ed25519:0a1b2c3d:" + kSig128;
    // Ends at the NUL; the head past 256 bytes is never looked at.
    std::string head = "IN$F$B1216P05$123$" + field + std::string(200, '\0');
    sig::Field f = Parse(head);
    ASSERT_EQ(f.State, sig::FieldState::Present);
    // Start is the offset of the '$' before the field, not of its first letter: the four fields
    // fill offsets 0 to 16, so the '$' is at 17. End is one past the last digit, 18 + 145 = 163.
    EXPECT_EQ(f.Start, 17u);
    EXPECT_EQ(f.End, 18u + sig::kFieldLength);
    // KeyId holds the four raw bytes that the digits 0a1b2c3d stand for, not the digits.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.KeyId), 4), std::string("\x0a\x1b\x2c\x3d"));
    EXPECT_EQ(HexOf(std::string(reinterpret_cast<char*>(f.Signature), 64)), kSig128);

    // Formatting gives back what parsing reads.
    unsigned char key[sig::kKeySize] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3};
    unsigned char signature[sig::kSignatureSize];
    for (int i = 0; i < 64; ++i)
        signature[i] = static_cast<unsigned char>(255 - i);
    char text[sig::kFieldLength + 1];
    // The text buffer has one byte more than the field because the result is used as a C string
    // below. Only the first four bytes of the key get into the field, as the comparison of KeyId
    // shows.
    sig::FormatField(key, signature, text);
    // Four one-letter fields go in front, since a signature is accepted from the fifth field on.
    f = Parse(std::string("a$b$c$d$") + text);
    ASSERT_EQ(f.State, sig::FieldState::Present);
    EXPECT_EQ(std::memcmp(f.KeyId, key, 4), 0);
    EXPECT_EQ(std::memcmp(f.Signature, signature, 64), 0);
}

TEST(SignatureField, FullHeadWithoutNul) {
    const std::string field = "ed25519:0a1b2c3d:" + kSig128;
    std::string head = "a$b$c$";
    // Fills the fourth field so that the head comes to exactly 256 bytes: 6 characters so far, 104
    // digits, one '$' and the 145 of the field.
    head += std::string(256 - head.size() - 1 - field.size(), '1');
    head += "$" + field;
    ASSERT_EQ(head.size(), 256u);
    // If the parser read past byte 256, the text added here would lengthen the field and the state
    // would be Malformed. With no NUL in the head, the 256 byte limit alone ends the field, so
    // Start is 110 and End 256.
    sig::Field f = Parse(head + "more bytes past the head");
    ASSERT_EQ(f.State, sig::FieldState::Present);
    EXPECT_EQ(f.Start, 256u - 1 - sig::kFieldLength);
    EXPECT_EQ(f.End, 256u);
}

// Each test builds its packages from two member images in its own scratch directory. Build makes
// the package, and RawPublic fetches the key bytes by way of openssl, so that the expected key id
// does not come from mkpkg itself.
class MkpkgSign : public testing::Test {
  protected:
    void SetUp() override {
        dir = Scratch();
        WriteFile(dir + "/k.img", std::string(70000, 'k'));
        WriteFile(dir + "/p.img", std::string(300001, 'p'));
    }
    // Extra words go after the fixed ones, so a test can add --sign or change the head while
    // everything else stays equal between two builds.
    Result Build(const std::string& out, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {kMkpkg,
                                         "build",
                                         "-o",
                                         out,
                                         "--inner",
                                         "IN-1",
                                         "--pub",
                                         "B1216P05",
                                         "--board",
                                         "NVR-A",
                                         "--member",
                                         "0=" + dir + "/k.img",
                                         "3=" + dir + "/p.img"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return Host(argv);
    }
    // The raw public key of a test key, from the openssl program.
    std::string RawPublic(const std::string& name) {
        std::string der = dir + "/" + name + ".der";
        // EXPECT is used because the ASSERT macros need a function that returns void. After a
        // failure the length check below yields an empty string where the file is too short.
        EXPECT_EQ(Host({"openssl", "pkey", "-pubin", "-in", kKeys + "/" + name + ".pub.pem",
                        "-outform", "DER", "-out", der})
                      .status,
                  0);
        std::string d = ReadFile(der);
        // The DER form of an Ed25519 public key is a fixed prefix followed by the 32 key bytes, so
        // the tail of the file is the raw key.
        return d.size() >= 32 ? d.substr(d.size() - 32) : "";
    }
    std::string dir;
};

// The signed package minus its field is the package as built; openssl
// accepts the signature over the domain string and the SHA-256 of it.
TEST_F(MkpkgSign, SignatureCoversThePackageAsBuilt) {
    std::string plain = dir + "/plain.bin", signedPkg = dir + "/signed.bin";
    ASSERT_EQ(Build(plain).status, 0);
    ASSERT_EQ(Build(signedPkg, {"--sign", kKeys + "/a.pem"}).status, 0);
    std::string p = ReadFile(plain), s = ReadFile(signedPkg);
    // Equal sizes show that the signature takes up padding within the head and moves no data.
    ASSERT_EQ(p.size(), s.size());
    sig::Field f = Parse(s.substr(0, 256));
    ASSERT_EQ(f.State, sig::FieldState::Present);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.KeyId), 4), RawPublic("a").substr(0, 4));
    std::string blanked = s;
    // The range starts at the '$', so the separator is blanked together with the field. Leaving it
    // would make the result differ from the unsigned package by one byte.
    blanked.replace(f.Start, f.End - f.Start, std::string(f.End - f.Start, '\0'));
    EXPECT_TRUE(blanked == p);

    // The CRC and the four fields old readers keep are unchanged.
    EXPECT_EQ(Host({kMkpkg, "verify", "--key", kKeys + "/a.pub.pem", signedPkg}).status, 0);
    std::string head = s.substr(0, 256) + '\0';
    PackageHead h;
    PKG_ParseHead(head.data(), &h);
    // The head now holds a signature after these four, yet the count stays at four.
    EXPECT_EQ(h.FieldCount, 4);
    EXPECT_STREQ(h.PubVersion, "B1216P05");
    EXPECT_EQ(UPDATE_CheckFileCrc(PKG_CrcValue(h.CrcSum), signedPkg.c_str()), 0);

    // The digest is taken over the unsigned build, which the comparison above has shown to equal
    // the signed one with its field blanked.
    Result digest = Host({"openssl", "dgst", "-sha256", "-binary", plain});
    ASSERT_EQ(digest.status, 0);
    ASSERT_EQ(digest.out.size(), 32u);
    WriteFile(dir + "/msg",
              std::string(sig::kSignatureDomain, sizeof sig::kSignatureDomain) + digest.out);
    WriteFile(dir + "/sig", std::string(reinterpret_cast<char*>(f.Signature), 64));
    for (const char* key : {"a", "b"}) {
        // With -rawin openssl takes the file as the message itself. That message is the domain
        // bytes followed by the 32 digest bytes in binary, not in hex.
        Result v = Host({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                         kKeys + "/" + key + ".pub.pem", "-rawin", "-in", dir + "/msg", "-sigfile",
                         dir + "/sig"});
        // Key b must be refused, otherwise a check that accepts everything would pass here too.
        EXPECT_EQ(v.status == 0, std::string(key) == "a") << key << ": " << v.out;
    }
}

TEST_F(MkpkgSign, SignVerifyInfo) {
    std::string pkg = dir + "/Program.bin";
    ASSERT_EQ(Build(pkg).status, 0);
    Result info = Host({kMkpkg, "info", pkg});
    EXPECT_NE(info.out.find("signature: none\n"), std::string::npos) << info.out;
    // Asking for a check against a key makes a missing signature a failure, although the package
    // is otherwise intact.
    Result v = Host({kMkpkg, "verify", "--key", kKeys + "/a.pub.pem", pkg});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.out.find("signature: none\n"), std::string::npos) << v.out;

    ASSERT_EQ(Host({kMkpkg, "sign", "--key", kKeys + "/a.pem", pkg}).status, 0);
    std::string idA = HexOf(RawPublic("a").substr(0, 4));
    info = Host({kMkpkg, "info", pkg});
    EXPECT_NE(info.out.find("signature: ed25519, key " + idA + "\n"), std::string::npos)
        << info.out;
    v = Host({kMkpkg, "verify", "--key", kKeys + "/a.pub.pem", pkg});
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("signature: OK (key " + idA + ")\n"), std::string::npos) << v.out;
    // A signature by another key is reported with the id of the key that made it, here that of a,
    // so the user can tell a wrong key from a damaged package.
    v = Host({kMkpkg, "verify", "--key", kKeys + "/b.pub.pem", pkg});
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_NE(v.out.find("signature: made with key " + idA), std::string::npos) << v.out;
    // Without a key the right CRC proves nothing about the signer: signed by
    // a trusted key or by any other, verify says so and does not pass.
    for (const char* key : {"a", "c"}) {
        SCOPED_TRACE(key);
        std::string other = dir + "/other.bin";
        ASSERT_EQ(Build(other, {"--sign", kKeys + "/" + key + ".pem"}).status, 0);
        v = Host({kMkpkg, "verify", other});
        // Status 3 sets "intact but signer not checked" apart from 0 for a full pass and 1 for a
        // failure.
        EXPECT_EQ(v.status, 3) << v.out;
        // The line end is part of the search: a good signature line goes on with the key after
        // "OK" and could not match.
        EXPECT_NE(v.out.find(": OK\n"), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("signature: not checked (no --key given)\n"), std::string::npos)
            << v.out;
    }

    // Signing again replaces the signature: one field, by the new key.
    ASSERT_EQ(Host({kMkpkg, "sign", "--key", kKeys + "/b.pem", pkg}).status, 0);
    std::string head = ReadFile(pkg).substr(0, 256);
    // The first and last occurrence coincide when there is one field, but also when there is none.
    // The verify with key b that follows rules out the second case.
    EXPECT_EQ(head.find("ed25519:"), head.rfind("ed25519:"));
    EXPECT_EQ(Host({kMkpkg, "verify", "--key", kKeys + "/b.pub.pem", pkg}).status, 0);
    EXPECT_EQ(Host({kMkpkg, "verify", "--key", kKeys + "/a.pub.pem", pkg}).status, 1);

    // A changed data byte breaks both the CRC and the signature.
    std::string bytes = ReadFile(pkg);
    // Offset 5000 is past the 256 byte head, so the signature field itself stays readable and the
    // verdict is BAD, not none.
    bytes[5000] ^= 1;
    WriteFile(pkg, bytes);
    v = Host({kMkpkg, "verify", "--key", kKeys + "/b.pub.pem", pkg});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.out.find("signature: BAD (key "), std::string::npos) << v.out;
}

TEST_F(MkpkgSign, RefusesWhereNoSignatureFits) {
    // The field and its '$' take 146 of the 256 head bytes, which leaves 110. A field1 of 100
    // characters does not fit into that together with the other fields.
    const struct {
        const char* name;
        std::vector<std::string> extra;
        const char* message;
    } cases[] = {
        {"head too long",
         {"--field1", std::string(100, 'f')},
         "the signature field needs 147 more"},
        {"three fields", {"--head", "IN$F$B1216P05"}, "its head has 3 fields"},
        {"public key", {"--sign", kKeys + "/a.pub.pem"}, "no private key in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pkg = dir + "/Program.bin";
        std::vector<std::string> extra = c.extra;
        // The first two cases bring a head that cannot be signed and get a good key here. The last
        // brings its own --sign with a public key, so there the key is at fault.
        if (extra[0] != "--sign") {
            extra.push_back("--sign");
            extra.push_back(kKeys + "/a.pem");
        }
        Result r = Build(pkg, extra);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // From the second case on, the path still holds the package built at the end of the case
        // before, so a refused build must also remove an older file there.
        EXPECT_NE(access(pkg.c_str(), F_OK), 0);  // no unsigned package left behind

        // Signing such a package afterwards leaves it as it was.
        extra.resize(extra.size() - 2);
        // Without its --sign pair the public key case is an ordinary build that can be signed, so
        // the rest does not apply to it.
        if (extra.empty())
            continue;
        // The same options must build without --sign, which shows that signing alone caused the
        // refusal.
        ASSERT_EQ(Build(pkg, extra).status, 0);
        std::string before = ReadFile(pkg);
        r = Host({kMkpkg, "sign", "--key", kKeys + "/a.pem", pkg});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_TRUE(ReadFile(pkg) == before);
    }
}

}  // namespace
}  // namespace pkgtest
