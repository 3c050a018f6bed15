#include "app/tls_setup.h"

namespace quillmar {

Result<TLSConfig> newTLSConfig(const Config& config) {
  return newTLSConfig(TLSFiles{config.CACert, config.ClientCert, config.ClientKey});
}

}  // namespace quillmar
