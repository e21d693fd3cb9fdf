/*
 * Makes the server's self-signed certificate and caches the TLS configuration built from it. One
 * RSA key serves the whole process: it is read from disk or generated on first use, and each
 * certificate is signed with it. TLSCache::Prepare calls GenerateTLSConfig when the address list
 * changes and keeps either the configuration or the error, which Config and LastError hand out
 * under the same lock.
 */
#include "web/tls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "base/log.hpp"
#include "utils/config_dir.hpp"
#include "web/shell_hooks.hpp"

namespace zorv::web {
namespace {

// Filled once by loadKey and only read afterwards. When key is null, err is set; LoadTLSKey relies
// on that when it dereferences err.
struct KeyState {
  std::once_flag once;
  EVP_PKEY* key = nullptr;
  std::optional<Error> err;
};
KeyState& keyState() {
  static KeyState s;
  return s;
}

std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

EVP_PKEY* readKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // Anything but a 2048-bit RSA key counts as unreadable, and loadKey then makes a new one.
  if (k && (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA || EVP_PKEY_get_bits(k) != 2048)) {
    EVP_PKEY_free(k);
    return nullptr;
  }
  return k;
}

Result<> writeKey(const std::string& path, EVP_PKEY* key) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Written beside the target and renamed over it, so a failed write leaves an existing key file
  // as it was. A leftover temporary file is removed first because O_EXCL would refuse it; the mode
  // is 0600 from creation on.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("create {}: {}", tmp, std::strerror(errno));
  FILE* f = ::fdopen(fd, "wb");
  bool ok = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first in the condition so that the file is closed even after a failed write. Its
  // result counts because buffered bytes may only reach the disk here.
  if (f) ok = std::fclose(f) == 0 && ok;
  else ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) < 0) {
    ::unlink(tmp.c_str());
    return Failf("write {}: failed", path);
  }
  return Ok();
}

void loadKey() {
  auto& s = keyState();
  std::string path = TLSKeyPath();
  // Looked up before reading, so that a first start without a key file logs no warning.
  bool existed = ::access(path.c_str(), F_OK) == 0;
  s.key = readKey(path);
  if (s.key) {
    ::chmod(path.c_str(), 0600);
    return;
  }
  if (existed) LOG_WARN("TLS key {} cannot be read; making a new one", path);
  s.key = EVP_RSA_gen(2048);
  if (!s.key) {
    s.err = Error(opensslError("failed to generate TLS key"));
    return;
  }
  // A key that cannot be stored is still used, but only for the life of this process.
  if (auto r = writeKey(path, s.key); !r) LOG_WARN("TLS key not stored: {}", r.error());
}

EVP_PKEY* key() {
  auto& s = keyState();
  // A failure is kept as well: later calls return null without trying again.
  std::call_once(s.once, loadKey);
  return s.key;
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

std::string TLSKeyPath() {
  std::string root = GetShellHooks().storageRoot;
  if (root.empty()) {
    auto dir = utils::GetConfigDir(true);
    root = dir ? *dir : ".";
  }
  return (std::filesystem::path(root) / "webdav-tls-key.pem").string();
}

Result<> LoadTLSKey() {
  if (!key()) return std::unexpected(*keyState().err);
  return Ok();
}

namespace {

// OpenSSL keeps per-thread state (the error queue, the random generators) until the thread ends.
// The server's start thread ends only at static destruction, after OpenSSL's own exit cleanup,
// which can then no longer free it: so the state goes when the certificate work is done.
struct FreeThreadState {
  ~FreeThreadState() { OPENSSL_thread_stop(); }
};

}  // namespace

// The serial number, names and dates are fixed by the address list, so the same list in the same
// order with the same key gives the same certificate after a restart.
Result<std::shared_ptr<TLSConfig>> GenerateTLSConfig(const std::vector<std::string>& addresses) {
  // Declared first so that it is destroyed last, after the OpenSSL objects below are freed.
  FreeThreadState freeState;
  if (addresses.empty()) return Fail("no addresses provided");
  for (auto& a : addresses) {
    if (!isIP(a)) return Failf("invalid address format {}", a);
  }
  TRY(LoadTLSKey());
  std::vector<std::string> sorted = addresses;
  // Sorted for the serial number and common name only, which therefore do not depend on the order
  // given.
  std::sort(sorted.begin(), sorted.end());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (auto& a : sorted) EVP_DigestUpdate(md, a.c_str(), a.size() + 1);  // with its zero byte
    EVP_DigestFinal_ex(md, digest, nullptr);
    EVP_MD_CTX_free(md);
  }
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(digest, sizeof digest, nullptr), BN_free);
  if (BN_is_zero(serial.get())) BN_set_bit(serial.get(), 255);
  X509_set_version(x.get(), X509_VERSION_3);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()));
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("vantrel"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(sorted[0].c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), name);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "20240101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "21240101000000Z");
  X509_set_pubkey(x.get(), key());
  std::string san;
  for (auto& a : addresses) san += (san.empty() ? "IP:" : ",IP:") + a;
  if (!addExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(x.get(), NID_ext_key_usage, "serverAuth") || !addExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(x.get(), NID_subject_alt_name, san.c_str()) || X509_sign(x.get(), key(), EVP_sha256()) <= 0) {
    return Failf("failed to create certificate: {}", opensslError("x509"));
  }
  auto cfg = std::make_shared<TLSConfig>();
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free.
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return Failf("failed to create certificate: {}", opensslError("der"));
  cfg->certDer.assign(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  cfg->ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* sc = cfg->ctx->native_handle();
  SSL_CTX_set_min_proto_version(sc, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(sc, x.get()) != 1 || SSL_CTX_use_PrivateKey(sc, key()) != 1) {
    return Failf("failed to create certificate: {}", opensslError("use"));
  }
  return cfg;
}

Result<> TLSCache::Prepare(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return Fail("no addresses provided");
  std::unique_lock lock(mu_);
  // The lists are compared in order, so the same addresses in another order build a new
  // certificate. The lock is held through the generation, so callers asking at the same time for
  // one list build it once.
  if (config_ && addresses == addrs_) return Ok();
  auto cfg = GenerateTLSConfig(addresses);
  if (!cfg) {
    // The old configuration goes too, so Config returns null after a failure, and the next Prepare
    // tries again even for the earlier list.
    config_.reset();
    err_ = cfg.error();
    addrs_.clear();
    return std::unexpected(cfg.error());
  }
  config_ = *cfg;
  addrs_ = addresses;
  err_.reset();
  return Ok();
}

std::shared_ptr<TLSConfig> TLSCache::Config() {
  std::shared_lock lock(mu_);
  return config_;
}

std::optional<Error> TLSCache::LastError() {
  std::shared_lock lock(mu_);
  return err_;
}

}  // namespace zorv::web
