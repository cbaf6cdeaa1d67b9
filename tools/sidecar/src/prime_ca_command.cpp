// `sidecar prime-ca --confdir DIR`: makes the interception CA the desktop
// application looks for, as the real sidecar does on its first run: a
// self-signed CA certificate "mitmproxy-ca-cert.pem" (common name
// "mitmproxy") and its key with the certificate in "mitmproxy-ca.pem" (mode
// 0600). An existing certificate is kept.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>

#include "taviscor/sidecar/ca.hpp"
#include "taviscor/sidecar/commands.hpp"

namespace taviscor::sidecar {
namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value)) {
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
}

}  // namespace

std::expected<CaFiles, std::string> make_ca(const std::string& common_name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return std::unexpected(std::string("out of memory"));
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(std::string("no random bytes"));
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 3);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return std::unexpected(std::string("signing failed"));
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_pem(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_pem(BIO_new(BIO_s_mem()), BIO_free);
  if (!cert_pem || !key_pem || PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(std::string("PEM writing failed"));
  }
  return CaFiles{.certificate_pem = bio_text(cert_pem.get()), .key_pem = bio_text(key_pem.get())};
}

int run_prime_ca(std::span<const std::string> args, CommandIo io) {
  if (args.size() != 2 || args[0] != "--confdir" || args[1].empty()) {
    io.err << "usage: sidecar prime-ca --confdir DIR\n";
    return 2;
  }
  const std::filesystem::path folder = args[1];
  if (auto made = io.env.make_dirs(folder); !made) {
    io.err << "sidecar prime-ca: " << made.error().message() << '\n';
    return 1;
  }
  const std::filesystem::path certificate = folder / "mitmproxy-ca-cert.pem";
  if (io.env.exists(certificate)) return 0;
  auto ca = make_ca("mitmproxy");
  if (!ca) {
    io.err << "sidecar prime-ca: " << ca.error() << '\n';
    return 1;
  }
  // The key first: a certificate without its key would be kept on the next run.
  if (auto written =
          io.env.write_file_atomic(folder / "mitmproxy-ca.pem", ca->key_pem + ca->certificate_pem, 0600);
      !written) {
    io.err << "sidecar prime-ca: " << written.error().message() << '\n';
    return 1;
  }
  if (auto written = io.env.write_file_atomic(certificate, ca->certificate_pem, 0644); !written) {
    io.err << "sidecar prime-ca: " << written.error().message() << '\n';
    return 1;
  }
  io.out << "created " << certificate.string() << '\n';
  return 0;
}

}  // namespace taviscor::sidecar
