#include "base/sha256.h"

#include <openssl/evp.h>

namespace base {

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(new Context) {
  failed_ = context_->md == nullptr ||
            EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

bool Sha256::Update(std::string_view data) {
  if (!failed_ && EVP_DigestUpdate(context_->md, data.data(), data.size()) != 1) failed_ = true;
  return !failed_;
}

std::optional<std::string> Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (failed_ || EVP_DigestFinal_ex(context_->md, md, &size) != 1) {
    failed_ = true;
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 digest;
  digest.Update(data);
  return digest.HexDigest().value_or("");
}

}  // namespace base
