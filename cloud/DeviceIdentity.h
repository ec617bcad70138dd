// The unit's device identifier and the key of the stored cloud credentials, made from it and a per-unit secret.
#pragma once

#include "cloud/Encryption.h"

#include <functional>
#include <string>

namespace Cloud {

// The identifier is published to the broker, so it alone must not be the key: the key is the
// HMAC-SHA256 of the identifier under a random secret of this unit, kept in a file that only its
// owner can read, outside the project folder (project files travel between units).
class DeviceIdentity {
public:
    static constexpr const char* defaultSecretPath = "/var/lib/velnor/cloud-secret";
    static constexpr std::size_t secretSize = 32;

    // The identifier: the board's serial number from the device tree, else the machine id, else empty.
    static std::string Identifier();
    // Seam: another source of the identifier; an empty function restores the default.
    static void SetIdentifierSource(std::function<std::string()> source);

    // The secret file: VELNOR_CLOUD_SECRET_FILE when set, else the default; SetSecretPath replaces
    // both (an empty path restores them).
    static std::string SecretPath();
    static void SetSecretPath(const std::string& path);

    // The key of the stored credentials. create: make the secret when it does not exist yet (only
    // storing new credentials does). Throws std::runtime_error when there is no usable secret: a
    // missing one (create false), one that others may read or that is not ours, or of the wrong size.
    static Encryption::Key256 CredentialKey(bool create);
};

} // namespace Cloud
