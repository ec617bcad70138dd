// The stored form of the cloud credentials: AES-256-CBC round trips, the openssl command line as oracle, refused short texts, the unit's secret.
#include "cloud/BrokerKit.h"

#include "cloud/DeviceIdentity.h"
#include "cloud/Encryption.h"
#include "cloud/MqttClient.h"
#include "foundation/Base64.h"
#include "foundation/LogSingleton.h"
#include "support/ScratchDataRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Gives two lowercase digits per byte, the form that openssl takes after -K, -iv and hexkey:. The
// parameter is unsigned char, so a byte such as 0xff prints as "ff" and is not sign-extended to a
// longer number.
std::string Hex(const unsigned char* bytes, std::size_t n)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Reads in binary mode, so secret and plain text come back byte for byte. A file that cannot be
// opened gives an empty string and no error, so callers check the result of the step that should
// have written it.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What "openssl enc -d" makes of the stored form with the given key.
bool OpensslDecrypt(const std::string& dir, const std::string& stored, const std::string& keyHex, std::string* plain)
{
    const std::vector<unsigned char> bytes = Base64::Decode(stored);
    // Without 16 bytes there is no whole IV, and begin() + 16 below would run past the end. *plain
    // keeps its old value in this case.
    if (bytes.size() < 16) {
        return false;
    }
    // The stored form is the IV followed by the ciphertext. The first 16 bytes go to openssl as
    // -iv, and just the rest goes into the file.
    BrokerKit::WriteFile(dir + "/cipher.bin", std::string(bytes.begin() + 16, bytes.end()));
    std::string output;
    const bool ok = BrokerKit::Run("/usr/bin/openssl",
                                   {"enc", "-d", "-aes-256-cbc", "-K", keyHex, "-iv", Hex(bytes.data(), 16), "-in",
                                    "cipher.bin", "-out", "plain.txt"},
                                   dir, &output);
    *plain = ReadFile(dir + "/plain.txt");
    return ok;
}

// Puts the two inputs of the credential key, the secret file and the device identifier, under the
// test's control. Both are set through static calls and so hold for the whole process, also for a
// client made inside a test.
class StoredCredentials : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp names the file but does not create it. Tests that store credentials have it made
        // on first use, UnfitSecret writes its own, and one test needs it to be absent.
        secret = root.Root() + "unit/cloud-secret";
        Cloud::DeviceIdentity::SetSecretPath(secret);
        Cloud::DeviceIdentity::SetIdentifierSource([] { return std::string("VLN-UNIT-0815"); });
    }
    void TearDown() override
    {
        // Static settings outlive the fixture. Left in place, they would give later tests this
        // test's identifier and a path in its scratch folder.
        Cloud::DeviceIdentity::SetIdentifierSource(nullptr);
        Cloud::DeviceIdentity::SetSecretPath("");
    }
    TestSupport::ScratchDataRoot root;
    std::string secret;
};

TEST_F(StoredCredentials, TheOpensslCommandLineReadsWhatTheClientStoresWithTheKeyItDerivesFromTheSecret)
{
    Cloud::MqttClient client(nullptr);
    // Storing comes first because it makes the secret file that the steps below read.
    client.SetCredentials("alice", "0123456789");
    const std::string stored = client.GetEncryptedCredentials();
    // 5 + 1 + 10 + 1 = 17 plain bytes: two blocks after the IV, 48 bytes, 64 Base64 characters.
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(Base64::Decode(stored).size(), 48u);

    // The secret was made on first use, private to this user.
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // The key is HMAC-SHA256 of the identifier under the secret, as openssl computes it.
    const std::string secretBytes = ReadFile(secret);
    // The file holds the 13 characters of the identifier and no line end; one more byte would give
    // another HMAC.
    BrokerKit::WriteFile(root.Root() + "id.txt", "VLN-UNIT-0815");
    std::string mac;
    ASSERT_TRUE(BrokerKit::Run("/usr/bin/openssl",
                               {"dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                "hexkey:" + Hex(reinterpret_cast<const unsigned char*>(secretBytes.data()),
                                                secretBytes.size()),
                                "-out", "mac.txt", "id.txt"},
                               root.Root(), &mac))
        << mac;
    std::string line = ReadFile(root.Root() + "mac.txt");
    // The digest is the last word of openssl's line. Taking 64 digits, the 32 bytes of SHA-256,
    // also leaves the line end behind.
    const std::string keyHex = line.substr(line.rfind(' ') + 1, 64);
    std::string plain;
    ASSERT_TRUE(OpensslDecrypt(root.Root(), stored, keyHex, &plain));
    EXPECT_EQ(plain, "alice\n0123456789\n");

    // The device identifier alone (what the broker sees) does not read it.
    const Encryption::Key256 idKey("VLN-UNIT-0815");
    // A wrong key can leave a valid padding by chance, and openssl then reports success with other
    // bytes. So the test fails only if openssl succeeds and the text is right as well.
    EXPECT_FALSE(OpensslDecrypt(root.Root(), stored, Hex(idKey.Bytes(), 32), &plain) &&
                 plain == "alice\n0123456789\n");

    std::string user;
    std::string password;
    ASSERT_TRUE(client.GetCredentials(&user, &password));
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "0123456789");
}

TEST_F(StoredCredentials, SameCredentialsTwiceGiveTwoTextsThatBothReadBack)
{
    // With true the key is made even though this test has no secret file yet; the same key object
    // then serves all four calls.
    const Encryption::Key256 key = Cloud::DeviceIdentity::CredentialKey(true);
    const std::string a = Encryption::EncryptStored("bob\npw\n", key);
    const std::string b = Encryption::EncryptStored("bob\npw\n", key);
    EXPECT_NE(a, b);
    // 22 Base64 characters carry 132 bits: the 128 of the IV and the first four of the ciphertext.
    EXPECT_NE(a.substr(0, 22), b.substr(0, 22));  // the IVs differ
    EXPECT_EQ(Encryption::DecryptStored(a, key), "bob\npw\n");
    EXPECT_EQ(Encryption::DecryptStored(b, key), "bob\npw\n");
}

TEST_F(StoredCredentials, PlainTextOfWholeBlocksGetsAWholeBlockOfPadding)
{
    const Encryption::Key256 key("k");
    for (std::size_t length : {0u, 1u, 15u, 16u, 31u, 32u}) {
        const std::string plain(length, 'x');
        const std::string stored = Encryption::EncryptStored(plain, key);
        // The 16 in front is the IV. 15 bytes fill up to one block and give 32 in all; 16 bytes
        // need a second block just for padding and give 48; the empty text still gives one block,
        // 32.
        EXPECT_EQ(Base64::Decode(stored).size(), 16 + 16 * (length / 16 + 1)) << length;
        EXPECT_EQ(Encryption::DecryptStored(stored, key), plain) << length;
    }
}

TEST_F(StoredCredentials, KeyTextsAreCutAt32AndPaddedWithZeros)
{
    const Encryption::Key256 shortKey("abc");
    // "abc" gives six digits, and the 29 missing bytes give 58 zeros, 64 digits in all.
    EXPECT_EQ(Hex(shortKey.Bytes(), 32), "616263" + std::string(58, '0'));
    const std::string long40(40, 'z');
    EXPECT_EQ(Hex(Encryption::Key256(long40).Bytes(), 32), Hex(Encryption::Key256(long40.substr(0, 32)).Bytes(), 32));
    // And openssl agrees with the cipher under such a key.
    const std::string stored = Encryption::EncryptStored("carol\nsecret\n", shortKey);
    std::string plain;
    ASSERT_TRUE(OpensslDecrypt(root.Root(), stored, Hex(shortKey.Bytes(), 32), &plain));
    EXPECT_EQ(plain, "carol\nsecret\n");
}

TEST_F(StoredCredentials, AnotherKeyFailsAsDecryptionFailed)
{
    // The stored form has no check of its own: about one IV in 256 leaves a padding that reads as
    // valid, and the wrong key then gives other bytes, never the credentials.
    const std::string stored = Encryption::EncryptStored("dave\npw\n", Encryption::Key256("one unit"));
    try {
        // Both outcomes pass: other bytes, or an exception with exactly this message.
        EXPECT_NE(Encryption::DecryptStored(stored, Encryption::Key256("another unit")), "dave\npw\n");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Decryption failed");
    }
}

// Stored texts that cannot hold an IV and one whole block, or whose ciphertext is no whole number of blocks.
class ShortStoredText : public StoredCredentials, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ShortStoredText, IsRefusedAsDecryptionFailed)
{
    const std::string bytes(GetParam(), '\x5a');
    const std::string stored = Base64::Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
    try {
        Encryption::DecryptStored(stored, Encryption::Key256("k"));
        // Reached only when DecryptStored returned; FAIL does not throw, so the handler below does
        // not hide it.
        FAIL() << GetParam() << " bytes decrypted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Decryption failed");
    }
}

// Below 32 bytes there is no room for IV and one block; 16 is an IV alone. 33, 47 and 63 are long
// enough but leave 17, 31 and 47 bytes after the IV, which are no multiple of 16.
INSTANTIATE_TEST_SUITE_P(Lengths, ShortStoredText, ::testing::Values(0u, 1u, 15u, 16u, 17u, 31u, 33u, 47u, 63u));

TEST_F(StoredCredentials, TheRawFormsRefuseCiphertextThatIsNoWholeBlock)
{
    unsigned char in[40] = {};
    unsigned char out[40];
    const Encryption::Key256 key("k");
    const Encryption::InitializationVector iv;
    // Here the length counts ciphertext alone, since the IV is passed separately. 0 is refused
    // too, because even an empty text encrypts to one block. The largest length, 40, is the size
    // of both arrays.
    for (int length : {0, 5, 17, 40}) {
        EXPECT_THROW(Encryption::Decrypt(in, length, key, iv, out), std::runtime_error) << length;
    }
    // 17 bytes are one too many for an IV, and this is reported as an invalid argument, not as a
    // failed decryption.
    EXPECT_THROW(Encryption::InitializationVector(Base64::Encode("0123456789abcdefX", 17)), std::invalid_argument);
    EXPECT_EQ(Encryption::InitializationVector(iv.ToBase64()).ToBase64(), iv.ToBase64());
}

struct SecretCase {
    const char* name;
    int mode;
    std::size_t size;
};

class UnfitSecret : public StoredCredentials, public ::testing::WithParamInterface<SecretCase> {};

// Each case breaks one property of a fit secret, mode 0600 or size 32, and keeps the other, so a
// refusal points to that property.
TEST_P(UnfitSecret, GivesNoKey)
{
    ::mkdir((root.Root() + "unit").c_str(), 0700);
    BrokerKit::WriteFile(secret, std::string(GetParam().size, 's'));
    ::chmod(secret.c_str(), static_cast<mode_t>(GetParam().mode));
    // Even with true, which allows a secret to be made, an unfit file is an error and is not
    // replaced.
    EXPECT_THROW(Cloud::DeviceIdentity::CredentialKey(true), std::runtime_error);
    // Storing credentials then fails as the client says, and nothing is stored.
    Cloud::MqttClient client(nullptr);
    client.SetCredentials("erin", "pw");
    EXPECT_FALSE(client.AreCredentialsSet());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnfitSecret,
                         ::testing::Values(SecretCase{"ReadableByTheGroup", 0640, 32}, SecretCase{"Short", 0600, 31},
                                           SecretCase{"Long", 0600, 33}),
                         [](const ::testing::TestParamInfo<SecretCase>& info) { return std::string(info.param.name); });

TEST_F(StoredCredentials, AMissingSecretIsNotMadeForReadingAndReadsNothing)
{
    Cloud::MqttClient client(nullptr);
    // Handing over a stored text needs no secret; only reading it does.
    client.SetEncryptedCredentials(Encryption::EncryptStored("frank\npw\n", Encryption::Key256("VLN-UNIT-0815")));
    std::string user;
    EXPECT_FALSE(client.GetCredentials(&user, nullptr));
    struct stat st {};
    // The failed read must leave no file behind. A secret made now would give a new key, which
    // could not open a text stored earlier.
    EXPECT_NE(::stat(secret.c_str(), &st), 0);
}

} // namespace
