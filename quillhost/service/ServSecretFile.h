// The password file for unattended use (kiosks, tests): the secrets that the headless program
// uses instead of asking, because nobody is there to answer.
//
// The setting PasswordFile (VELM_QUILLHOST_PASSWORD_FILE) names the file. One secret a line:
//
//   NAME=SECRET
//
// NAME is a key container name or a token label as it appears in questions, compared exactly;
// the line "*=SECRET" applies to every name without a line of its own, among them the new
// containers that GenerateKeys creates. Everything after the first "=" up to the end of the line
// (a trailing "\r" dropped) is the secret. Empty lines and lines starting with "#" are skipped.
//
// The file must be a regular file (a symbolic link is not followed) owned by the user, with no
// permission bits for group or others (0600 or 0400), and at most 64 KiB; otherwise it is
// refused as a whole with an Exception saying why. It is read anew on every lookup, so that an
// administrator's change applies without a restart, and its bytes are wiped after reading.
//
// Thread-safe: no state is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillhost/wcrypto/Secret.h"

namespace velm {

class TSecretFile {
  public:
    explicit TSecretFile(std::string path) : FPath(std::move(path)) {}
    const std::string& Path() const { return FPath; }
    // The secret of `name`, or of the "*" line; nullopt when the file has neither. Exception when
    // the file cannot be read or is refused (see above).
    std::optional<TSecret> Find(std::string_view name) const;

  private:
    std::string FPath;
};

}  // namespace velm
