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
  // Sends the bytes from another thread in pieces of `piece`, pausing between them.
  void serve(Bytes bytes, size_t piece) {
    writer_ = std::thread([this, bytes, piece] {
      for (size_t off = 0; off < bytes.size(); off += piece) {
        size_t n = std::min(piece, bytes.size() - off);
        if (write(fds_[1], bytes.data() + off, n) != static_cast<ssize_t>(n)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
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
    serve(pdu, 5);
    std::string out;
    EXPECT_EQ(exchange(&out), pdu) << name;
    EXPECT_NE(out.find("2 bytes sent\n"), std::string::npos);
    writer_.join();
  }
}

TEST_F(ZTransportTest, BytesAfterAResponseBeginTheNext) {
  Bytes a = fixture("scan.ber"), b = fixture("search.ber");
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  serve(both, both.size());
  writer_.join();
  EXPECT_EQ(exchange(), a);
  EXPECT_EQ(exchange(), b);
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
  Bytes stream = big_definite;
  stream.insert(stream.end(), small.begin(), small.end());
  stream.insert(stream.end(), indefinite.begin(), indefinite.end());
  stream.insert(stream.end(), small.begin(), small.end());
  serve(stream, 50);
  std::string out;
  EXPECT_TRUE(exchange(&out).empty());
  EXPECT_NE(out.find("overflowing input buffer!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("skipped the whole response of 1004 bytes\n"), std::string::npos) << out;
  EXPECT_EQ(exchange(), small);
  EXPECT_TRUE(exchange(&out).empty());
  EXPECT_NE(out.find("overflowing input buffer!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("skipped the whole response of 421 bytes\n"), std::string::npos) << out;
  EXPECT_EQ(exchange(), small);
}

TEST_F(ZTransportTest, LostConnectionMidResponse) {
  Bytes pdu = fixture("present-marc.ber");
  Bytes half(pdu.begin(), pdu.begin() + 100);
  serve(half, half.size());
  writer_.join();
  shutdown(fds_[1], SHUT_WR);  // the target stops sending halfway through the response
  std::string out;
  EXPECT_TRUE(exchange(&out).empty());
  EXPECT_NE(out.find("Read no bytes!  Probably lost connection.\n"), std::string::npos);
}

TEST_F(ZTransportTest, MalformedHeaderFails) {
  serve(Bytes{0x30, 0x85, 0x01, 0x02, 0x03, 0x04, 0x05}, 7);
  writer_.join();
  std::string out;
  EXPECT_TRUE(exchange(&out).empty());
  EXPECT_NE(out.find("malformed response"), std::string::npos);
}
