#include "commands/credentials_answer.hpp"

namespace tolvaranix::commands {

lib::StoredCredentials mask_device_secret(lib::StoredCredentials credentials) {
    credentials.device_secret = std::string(kMaskedSecret);
    return credentials;
}

std::string write_masked_credentials(const lib::StoredCredentials& credentials) {
    return lib::credentials_to_json(mask_device_secret(credentials));
}

}  // namespace tolvaranix::commands
