/*
 * Answers the client's messages of one SCRAM-SHA-256 login, from the first nonce to the server's
 * signature. Step is a state machine: the first message is answered with nonce, salt and iteration
 * count, the second is checked against a key derived from the password, and an empty exchange may
 * close the conversation. The first step leaves the client's bare message, its own reply and the
 * nonce in members, because the second step signs exactly those bytes. The helpers pass binary
 * data around in std::string. A refused message does not advance the state.
 */
#include "tests/support/vexno_server_scram.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <map>

namespace vexno_test::internal {
namespace {

std::string B64(const std::string& in) {
  // Base64 turns each started group of 3 bytes into 4 characters, and the extra byte takes the NUL
  // that EVP_EncodeBlock writes. A 28-byte salt needs 4 * 10 + 1 = 41 bytes here, and the resize
  // cuts that to 40.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

std::optional<std::string> Unb64(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(3 * in.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they have to be taken off again: 44
  // characters ending in one '=' decode to 33 bytes, less 1 leaves a 32-byte proof.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// "a=1,b=2" -> {a: 1, b: 2}; values may contain '='.
std::map<char, std::string> Attributes(const std::string& msg) {
  std::map<char, std::string> out;
  size_t at = 0;
  while (at <= msg.size()) {
    size_t comma = msg.find(',', at);
    if (comma == std::string::npos) comma = msg.size();
    std::string part = msg.substr(at, comma - at);
    // Parts without '=' in second place are skipped, and emplace keeps the first value of a
    // repeated key.
    if (part.size() >= 2 && part[1] == '=') out.emplace(part[0], part.substr(2));
    at = comma + 1;
  }
  return out;
}

// A comma ends an attribute, so user names carry it as =2C and '=' as =3D: "a=2Cb" gives "a,b". An
// '=' followed by other text is copied as it stands.
std::string Unescape(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 3, "=2C") == 0) {
      out.push_back(',');
      i += 2;
    } else if (name.compare(i, 3, "=3D") == 0) {
      out.push_back('=');
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

}  // namespace

ScramServer::ScramServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

std::optional<ScramServer::Result> ScramServer::Step(const std::string& msg, bool skip_empty_exchange) {
  switch (state_) {
    case State::kFirst: {
      // gs2 header "n,," (no channel binding) then the bare message.
      if (msg.rfind("n,", 0) != 0) return std::nullopt;
      size_t second = msg.find(',', 2);
      if (second == std::string::npos) return std::nullopt;
      // For "n,,n=u,r=abc" the second comma is at 2 and the bare message is "n=u,r=abc". It is
      // kept byte for byte because the proof covers it.
      client_first_bare_ = msg.substr(second + 1);
      auto a = Attributes(client_first_bare_);
      if (!a.count('n') || !a.count('r') || a['r'].empty()) return std::nullopt;
      if (Unescape(a['n']) != user_) return std::nullopt;
      unsigned char rnd[24], salt[28];  // the client expects a 28-byte salt with SHA-256
      RAND_bytes(rnd, sizeof rnd);
      RAND_bytes(salt, sizeof salt);
      // The 24 random bytes encode to 32 characters, none of them a comma, so the nonce stays one
      // attribute.
      nonce_ = a['r'] + B64(std::string(reinterpret_cast<char*>(rnd), sizeof rnd));
      salt_.assign(reinterpret_cast<char*>(salt), sizeof salt);
      server_first_ = "r=" + nonce_ + ",s=" + B64(salt_) + ",i=" + std::to_string(iterations_);
      state_ = State::kFinal;
      return Result{server_first_, false};
    }
    case State::kFinal: {
      size_t p = msg.rfind(",p=");
      if (p == std::string::npos) return std::nullopt;
      // The proof cannot cover itself, so the signed text stops just before it.
      std::string without_proof = msg.substr(0, p);
      auto a = Attributes(msg);
      if (a['c'] != "biws" || a['r'] != nonce_) return std::nullopt;
      auto proof = Unb64(a['p']);
      if (!proof || proof->size() != SHA256_DIGEST_LENGTH) return std::nullopt;
      std::string salted(SHA256_DIGEST_LENGTH, '\0');
      PKCS5_PBKDF2_HMAC(password_.data(), int(password_.size()), reinterpret_cast<const unsigned char*>(salt_.data()),
                        int(salt_.size()), iterations_, EVP_sha256(), int(salted.size()),
                        reinterpret_cast<unsigned char*>(salted.data()));
      std::string client_key = Hmac(salted, "Client Key");
      std::string stored_key = Sha256(client_key);
      std::string auth_message = client_first_bare_ + "," + server_first_ + "," + without_proof;
      std::string client_sig = Hmac(stored_key, auth_message);
      std::string recovered(proof->size(), '\0');
      // The client sent its key XORed with this signature, so a second XOR gives the key back. The
      // size check above keeps the index within both strings.
      for (size_t i = 0; i < recovered.size(); ++i) recovered[i] = char((*proof)[i] ^ client_sig[i]);
      if (Sha256(recovered) != stored_key) return std::nullopt;
      std::string server_sig = Hmac(Hmac(salted, "Server Key"), auth_message);
      state_ = skip_empty_exchange ? State::kDone : State::kClosing;
      return Result{"v=" + B64(server_sig), skip_empty_exchange};
    }
    case State::kClosing:
      state_ = State::kDone;
      return Result{"", true};
    case State::kDone:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vexno_test::internal
