// A raw CSTS client for the server's end-to-end tests: a loopback socket, whole messages
// read with a time-out, and responses decoded into records of items.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kuvserver/wire.h"
#include "tests/kuvserver/request.h"
#include "tests/support/process.h"

namespace kuvserver {

class Client {
 public:
  explicit Client(int port) {
    fd_ = kuvztest::ConnectLoopback(port);
    connected_ = fd_ >= 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
  // Reads n bytes within the time-out; fewer when the server closed or time ran out.
  std::string Read(size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[2048];
      const ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // One whole message, or empty.
  std::string Message(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string head = Read(kHeaderLength, timeout);
    if (head.size() < kHeaderLength) return {};
    const Header h = DecodeHeader(reinterpret_cast<const uint8_t*>(head.data()));
    if (h.length < kHeaderLength) return {};
    return head + Read(h.length - kHeaderLength, timeout);
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

inline uint32_t IdOf(const std::string& m) { return DecodeHeader(reinterpret_cast<const uint8_t*>(m.data())).id; }
inline uint16_t TypeOf(const std::string& m) { return DecodeHeader(reinterpret_cast<const uint8_t*>(m.data())).type; }

// One decoded message: a response's records (each a list of items in the wanted order), or
// the text body of any other message.
struct Decoded {
  Header header;
  std::vector<std::vector<Value>> records;
  std::string text;
  bool ok = true;  // the records were whole and well formed

  // The value of KEY in a text body ("<none>" when absent).
  std::string Text(const char* key) const {
    RequestBody parsed;
    if (!ParseRequestBody(text, &parsed).empty()) return "<unreadable>";
    const std::string* v = FindValue(parsed, key);
    return v ? *v : "<none>";
  }
};

inline Value DecodeItem(const uint8_t* p, size_t n) {
  switch (p[0]) {
    case kTagSignedByte: return Value::Number(static_cast<int8_t>(p[1]));
    case kTagWord: return Value::Number(GetBE16(p + 1));
    case kTagLong: return Value::Number(static_cast<int32_t>(GetBE32(p + 1)));
    case kTagText: return Value::Text(std::string(reinterpret_cast<const char*>(p + 1), n - 2));
    case kTagRaw: return Value::Raw(std::string(reinterpret_cast<const char*>(p + 3), GetBE16(p + 1)));
    case kTagAbsent: return Value::Absent();
    case kTagEmpty: return Value::Empty();
    default: return Value::Number(p[0]);
  }
}

inline Decoded Decode(const std::string& m) {
  Decoded d;
  const auto* p = reinterpret_cast<const uint8_t*>(m.data());
  if (m.size() < kHeaderLength) {
    d.ok = false;
    return d;
  }
  d.header = DecodeHeader(p);
  if (!(d.header.type & kResponseBit)) {
    d.text = m.substr(kHeaderLength);
    return d;
  }
  if (m.size() < kResponseHeaderLength) {
    d.ok = false;
    return d;
  }
  const uint16_t count = GetBE16(p + kHeaderLength);
  size_t at = kResponseHeaderLength;
  for (uint16_t r = 0; r < count; ++r) {
    if (at + 2 > m.size()) {
      d.ok = false;
      break;
    }
    const size_t length = GetBE16(p + at);
    if (at + 2 + length + 2 > m.size() || GetBE16(p + at + 2 + length) != length) {
      d.ok = false;  // split or malformed: these tests expect whole records
      break;
    }
    std::vector<Value> items;
    size_t i = at + 2;
    while (i < at + 2 + length) {
      const size_t n = ItemLength(p + i, at + 2 + length - i);
      if (n == 0) {
        d.ok = false;
        break;
      }
      items.push_back(DecodeItem(p + i, n));
      i += n;
    }
    d.records.push_back(std::move(items));
    at += 2 + length + 2;
  }
  return d;
}

// Requests and their answers over one connection: each request gets a new id, and its
// messages are read up to the last one of the answer (or an error).
class Conversation {
 public:
  explicit Conversation(int port) : client_(port) {}
  bool connected() const { return client_.connected(); }
  Client& client() { return client_; }

  std::vector<Decoded> Ask(uint16_t type, const std::string& body, uint16_t flags = 0) {
    const uint32_t id = ++id_;
    client_.Send(RequestMessage(type, id, body, flags));
    std::vector<Decoded> out;
    for (;;) {
      const std::string m = client_.Message();
      if (m.empty()) break;
      Decoded d = Decode(m);
      EXPECT_TRUE(d.ok);
      EXPECT_EQ(d.header.id, id);
      EXPECT_LE(m.size(), kMaxMessage);
      out.push_back(d);
      if (d.header.type == kTypeError) break;
      if (d.header.type == (kResponseBit | type) && !(d.header.flags & kFlagMoreRecords)) break;
    }
    return out;
  }
  // The records of an answer, over all its messages (an error answer fails the test).
  std::vector<std::vector<Value>> Records(uint16_t type, const std::string& body) {
    std::vector<std::vector<Value>> out;
    for (const Decoded& d : Ask(type, body)) {
      EXPECT_NE(d.header.type, kTypeError) << d.Text("UM");
      out.insert(out.end(), d.records.begin(), d.records.end());
    }
    return out;
  }
  // Opens a database; its handle, or 0.
  uint32_t Open(const std::string& id) {
    auto r = Records(263, "DBID=" + id + ";>DBHANDLE");
    return r.size() == 1 ? static_cast<uint32_t>(r[0][0].number) : 0;
  }

 private:
  Client client_;
  uint32_t id_ = 0;
};

}  // namespace kuvserver
