#pragma once
// The TLS switches of the command-line modes (brzmqtt pub, sub and rr; brzmqtt bench): one table, so
// their spelling, help text and completions stay alike.

#include <string>

namespace CLI {
class App;
}

namespace brz {

struct TbrzTLSSwitches {
  std::string CAFile, CAPath, CertFile, KeyFile, TLSVersion, ALPN, Ciphers;
  bool Insecure = false;
};

// Adds the switches to aApp's group "TLS", read into aInto. aUseOSCerts and aKeyLog, where given, add
// --tls-use-os-certs and --tls-keylog (the modes that run the console's tls command have them).
void AddTLSSwitches(CLI::App& aApp, TbrzTLSSwitches& aInto, bool* aUseOSCerts = nullptr,
                    std::string* aKeyLog = nullptr);

}  // namespace brz
