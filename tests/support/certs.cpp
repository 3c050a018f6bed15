/*
 * Builds a small certificate hierarchy for tests by running the openssl command line tool. Each
 * certificate starts with makeKey, then writeConfig puts subject and extensions into a .cnf file.
 * A root is self-signed in one step, while intermediates and leaves go through sign, which makes a
 * request and has the issuer's key sign it. Paths depend on the directory and the name alone, so
 * using a name twice overwrites the earlier files.
 */
#include "support/certs.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "core/file_io.h"
#include "support/process.h"

namespace quillmar::testing {

namespace {

// Distinct serial numbers keep certificates of different test runs apart.
std::string nextSerial() {
  static std::atomic<uint64_t> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch().count();
  // Shifts bind tighter than ^, so three parts are mixed: the low 40 bits of the clock moved up by
  // 20, the process id moved up by 8, and the counter, which tells apart serials made within one
  // clock tick.
  uint64_t serial = (static_cast<uint64_t>(now) & 0xffffffffffULL) << 20 ^
                    static_cast<uint64_t>(::getpid()) << 8 ^ ++counter;
  return std::to_string(serial & 0x7fffffffffffffffULL);
}

std::vector<std::string> genpkeyArguments(KeyType type) {
  switch (type) {
    case KeyType::RSA:
      return {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};
    case KeyType::ECDSA:
      return {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"};
    case KeyType::Ed25519:
      return {"-algorithm", "ED25519"};
  }
  return {};
}

// Rejects mismatched pairs before openssl runs. PKCS8 passes for every type, and Ed25519 passes
// with nothing else.
Status checkEncoding(KeyType type, KeyEncoding encoding) {
  if (encoding == KeyEncoding::PKCS1 && type != KeyType::RSA) {
    return Error("PKCS#1 holds RSA keys only");
  }
  if (encoding == KeyEncoding::SEC1 && type != KeyType::ECDSA) {
    return Error("SEC 1 holds EC keys only");
  }
  return {};
}

}  // namespace

CertMaker::CertMaker(std::string dir) : dir_(std::move(dir)) {}

Result<std::string> CertMaker::makeKey(std::string_view name, KeyType type, KeyEncoding encoding) {
  if (auto valid = checkEncoding(type, encoding); !valid.ok()) return valid.error();
  std::string path = dir_ + "/" + std::string(name) + ".key";
  // genpkey writes PKCS#8; the traditional forms are converted from a copy
  // (openssl truncates its output before it reads the input).
  std::string generated = encoding == KeyEncoding::PKCS8 ? path : path + ".pkcs8";
  std::vector<std::string> generate = {"openssl", "genpkey"};
  for (auto& argument : genpkeyArguments(type)) generate.push_back(argument);
  generate.insert(generate.end(), {"-out", generated});
  if (auto made = runCommand(generate); !made.ok()) return made.error();
  // With -traditional, openssl picks PKCS#1 or SEC 1 from the key's own type, so checkEncoding has
  // to come first: a mismatched request could otherwise yield the other form. For the name
  // "server", server.key.pkcs8 becomes server.key, and the first file is removed whether or not
  // the conversion worked.
  if (encoding != KeyEncoding::PKCS8) {
    auto converted =
        runCommand({"openssl", "pkey", "-in", generated, "-traditional", "-out", path});
    ::unlink(generated.c_str());
    if (!converted.ok()) return converted.error();
  }
  return path;
}

// `leaf` is null for a CA, whose common name is then `name`. The [ca] section is written in both
// cases, as it takes effect only when an openssl call names it with -extensions.
Result<std::string> CertMaker::writeConfig(std::string_view name, const LeafRequest* leaf) {
  std::string path = dir_ + "/" + std::string(name) + ".cnf";
  std::ofstream out(path, std::ios::trunc);
  out << "[req]\ndistinguished_name = dn\nprompt = no\n"
      << "[dn]\nCN = " << (leaf != nullptr ? leaf->commonName : std::string(name)) << "\n"
      << "[ca]\nbasicConstraints = critical,CA:TRUE\n"
      << "keyUsage = critical,keyCertSign,cRLSign,digitalSignature\n"
      << "subjectKeyIdentifier = hash\n";
  if (leaf != nullptr) {
    // keyEncipherment is added for RSA alone, since ECDSA and Ed25519 keys can sign but not
    // encrypt.
    out << "[leaf]\nbasicConstraints = critical,CA:FALSE\n"
        << "keyUsage = critical,digitalSignature"
        << (leaf->keyType == KeyType::RSA ? ",keyEncipherment" : "") << "\n"
        << "extendedKeyUsage = serverAuth,clientAuth\n"
        << "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    if (!leaf->dnsNames.empty() || !leaf->ipAddresses.empty()) {
      out << "subjectAltName = @alt\n[alt]\n";
      for (size_t i = 0; i < leaf->dnsNames.size(); ++i) {
        out << "DNS." << i + 1 << " = " << leaf->dnsNames[i] << "\n";
      }
      for (size_t i = 0; i < leaf->ipAddresses.size(); ++i) {
        out << "IP." << i + 1 << " = " << leaf->ipAddresses[i] << "\n";
      }
    }
  }
  // The stream's error state sticks, so this also catches a failed open or earlier write. The text
  // must be flushed before openssl, another process, reads the file.
  if (!out.flush()) return Error("writing " + path);
  return path;
}

Result<CertFiles> CertMaker::makeCA(std::string_view name, KeyType type) {
  auto key = makeKey(name, type);
  if (!key.ok()) return key.error();
  auto config = writeConfig(name, nullptr);
  if (!config.ok()) return config.error();
  std::string cert = dir_ + "/" + std::string(name) + ".pem";
  auto made =
      runCommand({"openssl", "req", "-x509", "-new", "-key", *key, "-config", *config,
                  "-extensions", "ca", "-days", "30", "-set_serial", nextSerial(), "-out", cert});
  if (!made.ok()) return made.error();
  return CertFiles{cert, *key};
}

Result<std::string> CertMaker::sign(std::string_view name, const std::string& key,
                                    const std::string& config, const CertFiles& issuer,
                                    std::string_view section, int days) {
  std::string csr = dir_ + "/" + std::string(name) + ".csr";
  std::string cert = dir_ + "/" + std::string(name) + ".pem";
  // The request takes its subject from [dn] and carries no extensions, since [req] names none;
  // they are added from `section` in the signing step below.
  auto requested =
      runCommand({"openssl", "req", "-new", "-key", key, "-config", config, "-out", csr});
  if (!requested.ok()) return requested.error();
  auto signed_ =
      runCommand({"openssl", "x509", "-req", "-in", csr, "-CA", issuer.cert, "-CAkey", issuer.key,
                  "-set_serial", nextSerial(), "-days", std::to_string(days), "-extfile", config,
                  "-extensions", std::string(section), "-out", cert});
  if (!signed_.ok()) return signed_.error();
  return cert;
}

Result<CertFiles> CertMaker::makeIntermediateCA(std::string_view name, const CertFiles& issuer,
                                                KeyType type) {
  auto key = makeKey(name, type);
  if (!key.ok()) return key.error();
  auto config = writeConfig(name, nullptr);
  if (!config.ok()) return config.error();
  auto cert = sign(name, *key, *config, issuer, "ca", 30);
  if (!cert.ok()) return cert.error();
  return CertFiles{*cert, *key};
}

Result<CertFiles> CertMaker::makeLeaf(std::string_view name, const CertFiles& ca,
                                      const LeafRequest& request) {
  auto key = makeKey(name, request.keyType, request.keyEncoding);
  if (!key.ok()) return key.error();
  auto config = writeConfig(name, &request);
  if (!config.ok()) return config.error();
  auto cert = sign(name, *key, *config, ca, "leaf", request.days);
  if (!cert.ok()) return cert.error();
  // The issuer goes after the leaf because TLS expects the sender's own certificate first.
  // Everything in `ca.cert` is copied, so an issuer file that itself holds a chain is appended
  // whole.
  if (request.withIssuer) {
    auto issuerPEM = readWholeFile(ca.cert);
    if (!issuerPEM.ok()) return issuerPEM.error();
    std::ofstream out(*cert, std::ios::app);
    out << *issuerPEM;
    if (!out.flush()) return Error("writing " + *cert);
  }
  return CertFiles{*cert, *key};
}

Result<TestCerts> makeTestCerts(const std::string& dir, KeyType type) {
  CertMaker maker(dir);
  TestCerts certs;
  auto ca = maker.makeCA("ca", type);
  if (!ca.ok()) return ca.error();
  certs.ca = *ca;

  LeafRequest server;
  server.commonName = "quillmar test broker";
  server.dnsNames = {"localhost"};
  server.ipAddresses = {"127.0.0.1", "::1"};
  server.keyType = type;
  auto serverFiles = maker.makeLeaf("server", certs.ca, server);
  if (!serverFiles.ok()) return serverFiles.error();
  certs.server = *serverFiles;

  // Without DNS or IP names, the client certificate gets no subjectAltName.
  LeafRequest client;
  client.commonName = "quillmar test client";
  client.keyType = type;
  auto clientFiles = maker.makeLeaf("client", certs.ca, client);
  if (!clientFiles.ok()) return clientFiles.error();
  certs.client = *clientFiles;

  // Signs nothing here, so a peer that trusts only this CA rejects both certificates above.
  auto other = maker.makeCA("other-ca", type);
  if (!other.ok()) return other.error();
  certs.otherCA = *other;
  return certs;
}

}  // namespace quillmar::testing
