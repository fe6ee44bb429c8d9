// SHA-256 (OpenSSL's libcrypto) as lower-case hex, of a string or of data
// handed over in parts.
#ifndef BASE_SHA256_H_
#define BASE_SHA256_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once libcrypto has failed (then HexDigest gives nullopt).
  bool ok() const { return !failed_; }
  // Adds `data`; ok() after it.
  bool Update(std::string_view data);
  // The digest of everything updated, 64 lower-case hex digits; nullopt when
  // libcrypto failed. Once only.
  std::optional<std::string> HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool failed_ = false;
};

// The SHA-256 of `data` as 64 lower-case hex digits (empty when libcrypto
// fails).
std::string Sha256Hex(std::string_view data);

}  // namespace base

#endif  // BASE_SHA256_H_
