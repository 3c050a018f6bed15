#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace quillmar::testing {

enum class KeyType { RSA, ECDSA, Ed25519 };  // RSA 2048, ECDSA on P-256

// How a private key is written: PKCS#8 "PRIVATE KEY" for every type, PKCS#1
// "RSA PRIVATE KEY" for RSA only, SEC 1 "EC PRIVATE KEY" for ECDSA only.
enum class KeyEncoding { PKCS8, PKCS1, SEC1 };

// A certificate and its key, as PEM files.
struct CertFiles {
  std::string cert{};
  std::string key{};
};

// What goes into a certificate signed by a test CA.
struct LeafRequest {
  std::string commonName = "quillmar test";
  std::vector<std::string> dnsNames{};     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses{};  // subjectAltName IP entries ("127.0.0.1", "::1")
  KeyType keyType = KeyType::ECDSA;
  KeyEncoding keyEncoding = KeyEncoding::PKCS8;
  // Valid from now for this many days; -1 makes a certificate that expired a
  // day ago (its validity ends before it begins).
  int days = 30;
  // The certificate file holds the issuer's certificate after the leaf's, as
  // the file of a server that sends its chain; for an issuer that is itself
  // issued by another CA.
  bool withIssuer = false;
};

// Makes test keys and certificates with the openssl CLI inside one directory
// (which must exist and outlive the files). Every name becomes a file prefix:
// "<name>.pem" for the certificate, "<name>.key" for the key.
class CertMaker {
 public:
  explicit CertMaker(std::string dir);

  // A fresh private key in the given encoding, written to "<name>.key".
  Result<std::string> makeKey(std::string_view name, KeyType type,
                              KeyEncoding encoding = KeyEncoding::PKCS8);
  // A self-signed CA certificate (basicConstraints CA:TRUE) with its key.
  Result<CertFiles> makeCA(std::string_view name, KeyType type = KeyType::ECDSA);
  // A CA certificate (basicConstraints CA:TRUE) with its key, signed by
  // `issuer`: an intermediate between a root and the leaves.
  Result<CertFiles> makeIntermediateCA(std::string_view name, const CertFiles& issuer,
                                       KeyType type = KeyType::ECDSA);
  // A certificate for both server and client use, signed by `ca`.
  Result<CertFiles> makeLeaf(std::string_view name, const CertFiles& ca,
                             const LeafRequest& request);

  const std::string& dir() const { return dir_; }

 private:
  Result<std::string> writeConfig(std::string_view name, const LeafRequest* leaf);
  // Makes a request for `key` and has `issuer` sign it with the extensions of
  // `section` in `config`; returns the certificate's path.
  Result<std::string> sign(std::string_view name, const std::string& key, const std::string& config,
                           const CertFiles& issuer, std::string_view section, int days);

  std::string dir_{};
};

// The usual set for a broker test: one CA that issued a server certificate for
// localhost, 127.0.0.1 and ::1 and a client certificate, plus a second CA that is
// unrelated to both.
struct TestCerts {
  CertFiles ca{};
  CertFiles server{};
  CertFiles client{};
  CertFiles otherCA{};
};

// Makes the usual set in `dir`; every key is of `type` in PKCS#8.
Result<TestCerts> makeTestCerts(const std::string& dir, KeyType type = KeyType::ECDSA);

}  // namespace quillmar::testing
