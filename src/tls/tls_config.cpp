#include "tls/tls_config.h"

#include <arpa/inet.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/system/system_error.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "tls/handshake_failure.h"
#include "tls/pem.h"

namespace quillmar {

namespace {

template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, Freer<OSSL_DECODER_CTX_free>>;

// The reason of the oldest error OpenSSL queued; the queue is emptied so that a
// later call does not report a stale error.
std::string takeOpenSSLReason() {
  unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// A whole DER certificate; trailing bytes make it unparsable.
X509Ptr parseCertificate(const std::string& der) {
  auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (cert != nullptr &&
      cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    cert.reset();
  }
  if (cert == nullptr) ERR_clear_error();
  return cert;
}

// Step 2: every well-formed, header-free "CERTIFICATE" block that parses, once.
Result<std::vector<X509Ptr>> parseCAPool(std::string_view pem) {
  std::vector<X509Ptr> pool;
  std::set<std::string> seen;
  while (auto block = decodeNextPemBlock(pem)) {
    if (block->type != "CERTIFICATE" || block->hasHeaders) continue;
    X509Ptr cert = parseCertificate(block->bytes);
    if (cert == nullptr || !seen.insert(block->bytes).second) continue;
    pool.push_back(std::move(cert));
  }
  if (pool.empty()) return Error("parsing CA cert failed");
  return pool;
}

// Go-style list of texts: "[A B C]".
std::string bracketedList(const std::vector<std::string>& texts) {
  std::string joined = "[";
  for (size_t i = 0; i < texts.size(); ++i) joined += (i == 0 ? "" : " ") + texts[i];
  return joined + "]";
}

Result<std::vector<std::string>> certificateBlocks(std::string_view pem) {
  std::vector<std::string> chain;
  std::vector<std::string> skippedTypes;
  while (auto block = decodeNextPemBlock(pem)) {
    if (block->type == "CERTIFICATE") {
      chain.push_back(std::move(block->bytes));
    } else {
      skippedTypes.push_back(std::move(block->type));
    }
  }
  if (!chain.empty()) return chain;
  if (skippedTypes.empty()) return Error("tls: failed to find any PEM data in certificate input");
  if (skippedTypes.size() == 1 && skippedTypes[0].ends_with("PRIVATE KEY")) {
    return Error(
        "tls: failed to find certificate PEM data in certificate input, but did find a private "
        "key; PEM inputs may have been switched");
  }
  return Error(
      "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
      "blocks of the following types: " +
      bracketedList(skippedTypes));
}

Result<std::string> keyBlock(std::string_view pem) {
  std::vector<std::string> skippedTypes;
  while (auto block = decodeNextPemBlock(pem)) {
    if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
      return std::move(block->bytes);
    }
    skippedTypes.push_back(std::move(block->type));
  }
  if (skippedTypes.empty()) return Error("tls: failed to find any PEM data in key input");
  if (skippedTypes.size() == 1 && skippedTypes[0] == "CERTIFICATE") {
    return Error("tls: found a certificate rather than a key in the PEM for the private key");
  }
  return Error(
      "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
      "skipping PEM blocks of the following types: " +
      bracketedList(skippedTypes));
}

// Decodes a whole DER private key of one structure ("type-specific" is PKCS#1
// for RSA and SEC 1 for EC; "PrivateKeyInfo" is unencrypted PKCS#8).
KeyPtr decodePrivateKey(const std::string& der, const char* structure, const char* keyType) {
  EVP_PKEY* key = nullptr;
  DecoderPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, keyType,
                                                   EVP_PKEY_KEYPAIR, nullptr, nullptr));
  KeyPtr result;
  if (decoder != nullptr) {
    auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    size_t left = der.size();
    if (OSSL_DECODER_from_data(decoder.get(), &cursor, &left) == 1) result.reset(key);
    if (result != nullptr && left != 0) result.reset();
  }
  ERR_clear_error();
  return result;
}

enum class KeyAlgorithm { RSA, ECDSA, Ed25519, Other };

KeyAlgorithm algorithmOf(const EVP_PKEY* key) {
  if (key == nullptr) return KeyAlgorithm::Other;
  if (EVP_PKEY_is_a(key, "RSA")) return KeyAlgorithm::RSA;
  if (EVP_PKEY_is_a(key, "EC")) return KeyAlgorithm::ECDSA;
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyAlgorithm::Ed25519;
  return KeyAlgorithm::Other;
}

// PKCS#1 first, then PKCS#8 (RSA, ECDSA and Ed25519 only), then SEC 1.
Result<KeyPtr> parsePrivateKey(const std::string& der) {
  if (KeyPtr key = decodePrivateKey(der, "type-specific", "RSA")) return key;
  if (KeyPtr key = decodePrivateKey(der, "PrivateKeyInfo", nullptr)) {
    if (algorithmOf(key.get()) == KeyAlgorithm::Other) {
      return Error("tls: found unknown private key type in PKCS#8 wrapping");
    }
    return key;
  }
  if (KeyPtr key = decodePrivateKey(der, "type-specific", "EC")) return key;
  return Error("tls: failed to parse private key");
}

Status checkKeyMatchesLeaf(X509* leaf, EVP_PKEY* key) {
  EVP_PKEY* publicKey = X509_get0_pubkey(leaf);
  ERR_clear_error();
  KeyAlgorithm expected = algorithmOf(publicKey);
  if (expected == KeyAlgorithm::Other) return Error("tls: unknown public key algorithm");
  if (algorithmOf(key) != expected) {
    return Error("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(publicKey, key) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return {};
}

struct ClientPair {
  std::vector<X509Ptr> chain;  // leaf first
  KeyPtr key;
};

Result<ClientPair> buildClientPair(std::string_view certPEM, std::string_view keyPEM) {
  auto chainBlocks = certificateBlocks(certPEM);
  if (!chainBlocks.ok()) return chainBlocks.error();
  auto keyDER = keyBlock(keyPEM);
  if (!keyDER.ok()) return keyDER.error();

  ClientPair pair;
  X509Ptr leaf = parseCertificate(chainBlocks->front());
  if (leaf == nullptr) return Error("x509: malformed certificate");
  pair.chain.push_back(std::move(leaf));
  auto key = parsePrivateKey(*keyDER);
  if (!key.ok()) return key.error();
  pair.key = std::move(key).value();
  if (auto matched = checkKeyMatchesLeaf(pair.chain.front().get(), pair.key.get()); !matched.ok()) {
    return matched.error();
  }
  // OpenSSL sends only parsed certificates; an intermediate that does not parse
  // could not have helped the broker build a path either.
  for (size_t i = 1; i < chainBlocks->size(); ++i) {
    if (X509Ptr intermediate = parseCertificate((*chainBlocks)[i])) {
      pair.chain.push_back(std::move(intermediate));
    }
  }
  return pair;
}

Result<ClientPair> loadClientPair(const TLSFiles& files) {
  auto certPEM = readWholeFile(files.clientCert, kMaxInputFileBytes);
  if (!certPEM.ok()) return certPEM.error();
  auto keyPEM = readWholeFile(files.clientKey, kMaxInputFileBytes);
  if (!keyPEM.ok()) return keyPEM.error();
  return buildClientPair(*certPEM, *keyPEM);
}

bool issuedByOneOf(X509* cert, const STACK_OF(X509_NAME) * names) {
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
    if (X509_NAME_cmp(issuer, sk_X509_NAME_value(names, i)) == 0) return true;
  }
  return false;
}

// Runs when the broker asks for a certificate. OpenSSL would send the configured
// chain even to a broker that named other authorities; then this connection
// sends an empty list instead and leaves the decision to the broker.
int chooseClientCertificate(SSL* ssl, void*) {
  noteCertificateRequested(ssl);
  const STACK_OF(X509_NAME)* acceptable = SSL_get0_peer_CA_list(ssl);
  X509* leaf = SSL_get_certificate(ssl);
  if (acceptable == nullptr || sk_X509_NAME_num(acceptable) == 0 || leaf == nullptr) return 1;
  if (issuedByOneOf(leaf, acceptable)) return 1;
  STACK_OF(X509)* intermediates = nullptr;
  SSL_get0_chain_certs(ssl, &intermediates);
  for (int i = 0; intermediates != nullptr && i < sk_X509_num(intermediates); ++i) {
    if (issuedByOneOf(sk_X509_value(intermediates, i), acceptable)) return 1;
  }
  SSL_certs_clear(ssl);
  return 1;
}

// Every certificate of the CA file is a trust anchor, an intermediate CA as
// much as a root: a chain that reaches one of them is complete, and nothing
// else (no default verify path, no system store) is ever trusted.
Status trustOnly(SSL_CTX* context, const std::vector<X509Ptr>& pool) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const auto& cert : pool) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return Error("adding CA certificate: " + takeOpenSSLReason());
    }
  }
  // Without it OpenSSL goes on past an intermediate anchor and demands a
  // self-signed root the file does not hold.
  if (X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context), X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return Error("setting the CA certificates as trust anchors: " + takeOpenSSLReason());
  }
  return {};
}

Status configureContext(SSL_CTX* context, const std::vector<X509Ptr>& pool,
                        const ClientPair& pair) {
  auto failed = [](std::string_view what) {
    return Error(std::string(what) + ": " + takeOpenSSLReason());
  };
  if (Status trusted = trustOnly(context, pool); !trusted) return trusted;
  if (SSL_CTX_use_certificate(context, pair.chain.front().get()) != 1) {
    return failed("using client certificate");
  }
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(context, pair.chain[i].get()) != 1) {
      return failed("adding client chain certificate");
    }
  }
  if (SSL_CTX_use_PrivateKey(context, pair.key.get()) != 1) return failed("using client key");
  SSL_CTX_set_cert_cb(context, chooseClientCertificate, nullptr);

  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, 0) != 1) {
    return failed("setting protocol versions");
  }
  // Every connection, reconnections included, makes a full handshake.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  return {};
}

// An IP literal, with the brackets of an IPv6 literal removed; nullopt for a name.
std::optional<std::string> ipLiteral(std::string_view host) {
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(AF_INET, bare.c_str(), address) == 1 ||
      inet_pton(AF_INET6, bare.c_str(), address) == 1) {
    return bare;
  }
  return std::nullopt;
}

}  // namespace

Result<TLSConfig> newTLSConfig(const TLSFiles& files) {
  auto caPEM = readWholeFile(files.caCert, kMaxInputFileBytes);
  if (!caPEM.ok()) return Error::wrap("reading CA cert", caPEM.error());
  auto pool = parseCAPool(*caPEM);
  if (!pool.ok()) return pool.error();
  auto pair = loadClientPair(files);
  if (!pair.ok()) return Error::wrap("loading client cert/key", pair.error());

  TLSConfig settings;
  try {
    settings.context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  } catch (const boost::system::system_error& error) {
    return Error(std::string("creating TLS context: ") + error.what());
  }
  if (auto configured = configureContext(settings.context->native_handle(), *pool, *pair);
      !configured.ok()) {
    return configured.error();
  }
  labelTLSFiles(settings.context->native_handle(), files.caCert, files.clientCert);
  return settings;
}

Status applyServerName(SSL* ssl, std::string_view host) {
  X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
  // Names are checked against the DNS names only (never the subject's common
  // name), and a wildcard covers exactly one whole left-most label.
  X509_VERIFY_PARAM_set_hostflags(
      verify, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (auto ip = ipLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(verify, ip->c_str()) != 1) {
      return Error("tls: invalid IP address " + *ip + ": " + takeOpenSSLReason());
    }
    return {};
  }
  std::string name(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.find('\0') != std::string::npos) {
    return Error("tls: invalid server name \"" + std::string(host) + "\"");
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
      X509_VERIFY_PARAM_set1_host(verify, name.c_str(), name.size()) != 1) {
    return Error("tls: invalid server name \"" + name + "\": " + takeOpenSSLReason());
  }
  return {};
}

}  // namespace quillmar

namespace quillmar {

Status trustOnlyCAFile(SSL_CTX* context, const std::string& path) {
  auto caPEM = readWholeFile(path, kMaxInputFileBytes);
  if (!caPEM.ok()) return Error::wrap("reading CA cert", caPEM.error());
  auto pool = parseCAPool(*caPEM);
  if (!pool.ok()) return pool.error();
  labelTLSFiles(context, path, "");
  return trustOnly(context, *pool);
}

}  // namespace quillmar
