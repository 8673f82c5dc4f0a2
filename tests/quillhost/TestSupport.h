// Helpers of the quillhost tests: fixture files, a private home for the per-user folders, the
// provider configuration and running the openssl command line.
#pragma once

#include <string>

#include "quillhost/wcrypto/WCryptoUtils.h"

namespace velm::test {

TBytes ReadFixture(const std::string& name);
std::string FixturePath(const std::string& name);
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

// Runs a shell command line (tests only, fixed texts) and returns its standard output.
std::string Run(const std::string& commandLine, int* status = nullptr);
// "openssl" with the global configuration switched off; `Engine()` gives "-engine <path>".
std::string OpenSsl();
std::string Engine();

// A temporary home: XDG_DATA_HOME and XDG_CONFIG_HOME point into it while the object lives.
class TTempHome {
  public:
    TTempHome();
    ~TTempHome();
    const std::string& Path() const { return FPath; }
    // Writes the per-user provider configuration.
    void SetProviders(const std::string& text) const;

  private:
    std::string FPath;
};

// Makes a new key container with an exchange key in the named software provider (which must be
// configured), has the fixture CA issue a certificate for its key through a signed request, and
// returns the certificate (DER).
TBytes IssueCertificateForNewContainer(const std::string& home, const std::string& provider,
                                       const std::string& container, const std::string& cn);

// A configuration that registers the software store under the name a lookup searches for.
// Puts a certificate (DER file) into the personal store "MY" under `dataHome` (the
// XDG_DATA_HOME of the program under test), linked to `container` unless that is empty. With a
// `keyFile` (PEM), its key is imported into that container first as the exchange key.
void PutInMyStore(const std::string& dataHome, const std::string& derFile,
                  const std::string& container, const std::string& keyFile = {});
std::string SoftProviderConfig(const std::string& name, int type = 75);

}  // namespace velm::test
