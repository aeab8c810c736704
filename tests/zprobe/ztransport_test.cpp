// Reading responses off a stream: whole PDUs from any pieces, oversized PDUs skipped whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "zprobe/zclient.h"
#include "tests/support/process.h"

using namespace zprobe;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes fixture(const std::string& name) {
  std::string s = kuvztest::ReadFile(kuvztest::FixturePath("zprobe/" + name));
  return Bytes(s.begin(), s.end());
}

// A connected pair: the client end for zsendrecv, the target end written by the test.
class ZTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    zsettings().recv_capacity = kRecvBufferSize;
    zsettings().verbose = false;
    zrecv_reset();
  }
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
    zsettings().recv_capacity = kRecvBufferSize;
    zrecv_reset();
  }
  // Answers each request (the two bytes `exchange` sends) with the next of `answers`, from
  // another thread, in pieces of `piece` bytes with pauses between them; after the last one
  // the target stops sending when `then_close` is set.
  void serve(std::vector<Bytes> answers, size_t piece, bool then_close = false) {
    writer_ = std::thread([this, answers, piece, then_close] {
      for (const Bytes& bytes : answers) {
        unsigned char req[2];
        for (size_t got = 0; got < sizeof req;) {
          ssize_t n = read(fds_[1], req + got, sizeof req - got);
          if (n <= 0) return;
          got += static_cast<size_t>(n);
        }
        for (size_t off = 0; off < bytes.size(); off += piece) {
          size_t n = std::min(piece, bytes.size() - off);
          if (write(fds_[1], bytes.data() + off, n) != static_cast<ssize_t>(n)) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      if (then_close) shutdown(fds_[1], SHUT_WR);
    });
  }
  Bytes exchange(std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    std::span<const unsigned char> r = zsendrecv(Bytes{0x30, 0x00}, fds_[0]);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return Bytes(r.begin(), r.end());
  }
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

}  // namespace

TEST_F(ZTransportTest, WholePduFromPieces) {
  for (const char* name : {"present-marc.ber", "search-piggyback.ber", "search.ber"}) {
    Bytes pdu = fixture(name);
    ASSERT_FALSE(pdu.empty());
    serve({pdu}, 5);
    std::string out;
    EXPECT_EQ(exchange(&out), pdu) << name;
    EXPECT_NE(out.find("2 bytes sent\n"), std::string::npos);
    writer_.join();
  }
}

// One request is outstanding at a time: what comes after a complete answer and before the
// next request answers nothing, whether it came with the answer or after it, and is dropped.
TEST_F(ZTransportTest, BytesAfterAResponseAreDroppedBeforeTheNextRequest) {
  Bytes a = fixture("scan.ber"), b = fixture("search.ber");
  struct Case {
    const char* what;
    Bytes stray;
    bool with_answer;  // in the answer's own write, else written once it has been read
  } cases[] = {
      {"a second copy of the answer", a, true},
      {"a second copy, later", a, false},
      {"a few bytes", {0x01, 0x02, 0x03}, true},
      {"a few bytes, later", {0x01, 0x02, 0x03}, false},
      {"the start of an element", {0xA1, 0x82, 0x01}, true},
  };
  for (const Case& c : cases) {
    Bytes first = a;
    if (c.with_answer) first.insert(first.end(), c.stray.begin(), c.stray.end());
    serve({first, b}, first.size());
    EXPECT_EQ(exchange(), a) << c.what;
    if (!c.with_answer) {
      ASSERT_EQ(write(fds_[1], c.stray.data(), c.stray.size()), static_cast<ssize_t>(c.stray.size()));
    }
    std::string out;
    EXPECT_EQ(exchange(&out), b) << c.what;
    EXPECT_NE(out.find("dropped " + std::to_string(c.stray.size()) +
                       " unsolicited bytes that came after the last response\n"),
              std::string::npos)
        << c.what << "\n" << out;
    EXPECT_LT(out.find("unsolicited"), out.find("2 bytes sent")) << c.what;
    writer_.join();
  }
}

TEST_F(ZTransportTest, OversizedResponsesAreSkippedWhole) {
  zsettings().recv_capacity = 128;
  zrecv_reset();
  Bytes big_definite = {0x30, 0x82, 0x03, 0xE8};
  big_definite.resize(4 + 1000, 0x41);
  big_definite[4] = 0x04;  // one OCTET STRING inside
  big_definite[5] = 0x82;
  big_definite[6] = 0x03;
  big_definite[7] = 0xE4;
  Bytes indefinite = fixture("present-marc.ber");  // 421 bytes, indefinite lengths
  Bytes small = fixture("search.ber");
  serve({big_definite, small, indefinite, small}, 50);
  std::string out;
  EXPECT_TRUE(exchange(&out).empty());
  EXPECT_NE(out.find("overflowing input buffer!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("skipped the whole response of 1004 bytes\n"), std::string::npos) << out;
  EXPECT_EQ(exchange(&out), small);
  EXPECT_EQ(out.find("unsolicited"), std::string::npos) << out;
  EXPECT_TRUE(exchange(&out).empty());
  EXPECT_NE(out.find("overflowing input buffer!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("skipped the whole response of 421 bytes\n"), std::string::npos) << out;
  EXPECT_EQ(exchange(), small);
}

TEST_F(ZTransportTest, LostConnectionMidResponse) {
  Bytes pdu = fixture("present-marc.ber");
  Bytes half(pdu.begin(), pdu.begin() + 100);
  serve({half}, half.size(), true);  // the target stops sending halfway through the response
  std::string out;
  EXPECT_TRUE(exchange(&out).empty());
  EXPECT_NE(out.find("Read no bytes!  Probably lost connection.\n"), std::string::npos);
}

TEST_F(ZTransportTest, MalformedHeaderFails) {
  serve({Bytes{0x30, 0x85, 0x01, 0x02, 0x03, 0x04, 0x05}}, 7);
  std::string out;
  EXPECT_TRUE(exchange(&out).empty());
  EXPECT_NE(out.find("malformed response"), std::string::npos);
}
