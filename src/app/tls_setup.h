#pragma once

#include "app/config.h"
#include "core/errors.h"
#include "tls/tls_config.h"

namespace quillmar {

// quillmar's TLS settings: the three PEM files its configuration names by
// ca_cert, client_cert and client_key.
Result<TLSConfig> newTLSConfig(const Config& config);

}  // namespace quillmar
