/*
 * Derives the key for stored cloud credentials from the unit's identifier and a secret file, and
 * creates that file when the caller allows it. CredentialKey leads: it resolves the path, reads
 * the secret or creates and rereads it, then runs the identifier through HMAC-SHA256 under it. A
 * different identifier or secret gives a different key, so credentials stored under the old one no
 * longer decrypt. One mutex guards the overrides, another keeps threads from creating the secret
 * together; between processes, the link step decides.
 */
#include "cloud/DeviceIdentity.h"

#include "foundation/LogSingleton.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Cloud {

namespace {

// Guards the two overrides below; it is held only while they are copied or replaced.
std::mutex settingsMutex;
std::function<std::string()> identifierSource;
std::string secretPathOverride;
// Creation of the secret, so two threads storing credentials at once make one secret.
std::mutex secretMutex;

// Strips the end first, then cuts at the first remaining NUL: "AB\0CD\n" loses the newline and
// becomes "AB". Device tree strings end in a NUL that must not become part of the identifier.
std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == ' ')) {
        text.pop_back();
    }
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        text.resize(nul);
    }
    return text;
}

std::string FirstLineOf(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // A missing and an empty file both give an empty string, which sends DefaultIdentifier on to
    // its next source.
    if (!in || !std::getline(in, line)) {
        return "";
    }
    return Trimmed(line);
}

std::string DefaultIdentifier()
{
    std::string id = FirstLineOf("/proc/device-tree/serial-number");
    if (id.empty()) {
        id = FirstLineOf("/etc/machine-id");
    }
    return id;
}

std::runtime_error SecretError(const std::string& path, const char* what)
{
    return std::runtime_error("credential secret '" + path + "' " + what);
}

// Reads the secret; false when the file does not exist. Throws when it exists but is not fit.
bool ReadSecret(const std::string& path, unsigned char* out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Only a missing file counts as absent. Any other failure, such as a symbolic link refused
        // by O_NOFOLLOW, throws, so it is never answered by creating a new secret.
        if (errno == ENOENT) {
            return false;
        }
        throw SecretError(path, "cannot be opened");
    }
    struct stat st {};
    // Checks the opened descriptor, not the path, so the file examined is the file read.
    bool ok = ::fstat(fd, &st) == 0;
    const char* problem = "cannot be read";
    // The mask covers all group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040 and
    // is refused.
    if (ok && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
        ok = false;
        problem = "is not a private file of this user";
    } else if (ok && st.st_size != static_cast<off_t>(DeviceIdentity::secretSize)) {
        ok = false;
        problem = "has the wrong size";
    }
    std::size_t got = 0;
    // read may deliver fewer bytes than asked, so the loop continues behind those already there;
    // an early end of file counts as a failure.
    while (ok && got < DeviceIdentity::secretSize) {
        const ssize_t n = ::read(fd, out + got, DeviceIdentity::secretSize - got);
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) {
        OPENSSL_cleanse(out, DeviceIdentity::secretSize);
        throw SecretError(path, problem);
    }
    return true;
}

// Writes a fresh secret whole under a temporary name and links it into place, so no reader ever
// sees half a secret and a secret made meanwhile by another process wins.
void CreateSecret(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        // Creates only the last folder of the path, so its parent must exist; a folder already
        // there is fine.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            throw SecretError(path, "cannot be created (no folder)");
        }
    }
    unsigned char secret[DeviceIdentity::secretSize];
    if (RAND_bytes(secret, sizeof secret) != 1) {
        throw SecretError(path, "cannot be created (no random bytes)");
    }
    // The process id keeps processes from sharing a temporary file. A leftover of the same name is
    // removed first, because O_EXCL refuses an existing file.
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        OPENSSL_cleanse(secret, sizeof secret);
        throw SecretError(path, "cannot be created");
    }
    // Synced before it is linked, so the final name does not appear ahead of the contents on disk.
    // A short write counts as failed.
    const bool written = ::write(fd, secret, sizeof secret) == static_cast<ssize_t>(sizeof secret) && ::fsync(fd) == 0;
    OPENSSL_cleanse(secret, sizeof secret);
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        throw SecretError(path, "cannot be written");
    }
    // link fails with EEXIST where rename would replace the existing secret. errno is saved
    // because the unlink below may change it.
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0 && error != EEXIST) {
        throw SecretError(path, "cannot be put in place");
    }
    if (linked == 0) {
        LogSingleton::instance().addFormat("Cloud: created the credential secret '%s'", path.c_str());
    }
}

} // namespace

std::string DeviceIdentity::Identifier()
{
    std::function<std::string()> source;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        source = identifierSource;
    }
    // Called after the lock is released, so a source may be slow or use the setters here without
    // blocking on settingsMutex.
    return source ? source() : DefaultIdentifier();
}

void DeviceIdentity::SetIdentifierSource(std::function<std::string()> source)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    identifierSource = std::move(source);
}

std::string DeviceIdentity::SecretPath()
{
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (!secretPathOverride.empty()) {
            return secretPathOverride;
        }
    }
    const char* env = std::getenv("VELNOR_CLOUD_SECRET_FILE");
    // A variable that is set but empty counts as unset.
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(defaultSecretPath);
}

void DeviceIdentity::SetSecretPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    secretPathOverride = path;
}

Encryption::Key256 DeviceIdentity::CredentialKey(bool create)
{
    Encryption::InitializeOpenSSL();
    const std::string path = SecretPath();
    unsigned char secret[secretSize];
    {
        // Held over read, create and reread, so a second thread finds the finished file instead of
        // making its own.
        std::lock_guard<std::mutex> lock(secretMutex);
        if (!ReadSecret(path, secret)) {
            if (!create) {
                throw SecretError(path, "does not exist");
            }
            CreateSecret(path);
            // Reads back from disk because another process may have linked its secret first; both
            // then derive the key from the same one.
            if (!ReadSecret(path, secret)) {
                throw SecretError(path, "does not exist");
            }
        }
    }
    const std::string id = Identifier();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    const unsigned char* done = HMAC(EVP_sha256(), secret, static_cast<int>(secretSize),
                                     reinterpret_cast<const unsigned char*>(id.data()), id.size(), mac, &macLength);
    OPENSSL_cleanse(secret, sizeof secret);
    // FromBytes gets no length, so the digest size is checked against the key size beforehand.
    if (done == nullptr || macLength != Encryption::keySize) {
        throw std::runtime_error("credential key cannot be made");
    }
    Encryption::Key256 key = Encryption::Key256::FromBytes(mac);
    OPENSSL_cleanse(mac, sizeof mac);
    return key;
}

} // namespace Cloud
