/*
 * Registers the shared TLS options on a CLI11 app under the "TLS" help group, binding each option
 * to a field of aInto.
 */
#include "common/TLSSwitches.h"

#include <CLI/CLI.hpp>

namespace brz {

void AddTLSSwitches(CLI::App& aApp, TbrzTLSSwitches& aInto, bool* aUseOSCerts, std::string* aKeyLog) {
  aApp.add_option("--cafile", aInto.CAFile, "CA certificates file; the broker is verified against it")->group("TLS");
  aApp.add_option("--capath", aInto.CAPath, "directory of CA certificates")->group("TLS");
  aApp.add_option("--cert", aInto.CertFile, "client certificate")->group("TLS");
  aApp.add_option("--key", aInto.KeyFile, "client private key")->group("TLS");
  aApp.add_flag("--insecure", aInto.Insecure, "do not verify the broker's certificate and name")->group("TLS");
  aApp.add_option("--tls-version", aInto.TLSVersion, "tlsv1.2 or tlsv1.3")->group("TLS");
  aApp.add_option("--tls-alpn", aInto.ALPN, "ALPN protocol")->group("TLS");
  // A null pointer leaves this switch unregistered, so only callers that pass a target offer
  // --tls-use-os-certs; --tls-keylog below follows the same rule.
  if (aUseOSCerts) aApp.add_flag("--tls-use-os-certs", *aUseOSCerts, "verify against the system's CA store")->group("TLS");
  aApp.add_option("--ciphers", aInto.Ciphers, "OpenSSL cipher list")->group("TLS");
  if (aKeyLog) aApp.add_option("--tls-keylog", *aKeyLog, "write TLS keys to FILE")->group("TLS");
}

}  // namespace brz
