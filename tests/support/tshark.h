// Bytes judged by tshark's dissectors without capturing: the bytes are written as one TCP
// segment on 127.0.0.1 into a pcap file, which tshark reads back (-r) as that traffic, so a
// test needs no capture privileges.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/process.h"

namespace kuvztest {

inline constexpr const char* kTshark = "/usr/bin/tshark";

inline bool TsharkInstalled() { return access(kTshark, X_OK) == 0; }

// A pcap file (link type raw IPv4) of one TCP segment from 127.0.0.1:from to
// 127.0.0.1:to carrying the payload (at most 65,495 bytes).
inline std::string PcapOfTcpSegment(const std::string& payload, int from, int to) {
  auto be16 = [](std::string* out, uint32_t v) {
    out->push_back(static_cast<char>((v >> 8) & 0xFF));
    out->push_back(static_cast<char>(v & 0xFF));
  };
  auto be32 = [&](std::string* out, uint32_t v) {
    be16(out, v >> 16);
    be16(out, v & 0xFFFF);
  };
  auto le32 = [](std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string tcp;
  be16(&tcp, static_cast<uint32_t>(from));
  be16(&tcp, static_cast<uint32_t>(to));
  be32(&tcp, 1);                 // sequence number
  be32(&tcp, 1);                 // acknowledgement
  be16(&tcp, (5 << 12) | 0x18);  // a header of 5 words; PSH, ACK
  be16(&tcp, 65535);             // window
  be32(&tcp, 0);                 // checksum (tshark does not check it), urgent pointer
  std::string ip;
  be16(&ip, 0x4500);
  be16(&ip, static_cast<uint32_t>(20 + tcp.size() + payload.size()));
  be32(&ip, 0x00014000);         // id 1, don't fragment
  be16(&ip, 0x4006);             // TTL 64, TCP
  be16(&ip, 0);                  // header checksum, filled below
  be32(&ip, 0x7F000001);
  be32(&ip, 0x7F000001);
  uint32_t sum = 0;
  for (size_t i = 0; i < ip.size(); i += 2) sum += (static_cast<uint8_t>(ip[i]) << 8) | static_cast<uint8_t>(ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<char>((~sum >> 8) & 0xFF);
  ip[11] = static_cast<char>(~sum & 0xFF);
  const std::string packet = ip + tcp + payload;
  std::string file;
  for (uint32_t v : {0xA1B2C3D4u, 2u | (4u << 16), 0u, 0u, 65535u, 101u}) le32(&file, v);  // version 2.4, LINKTYPE_RAW
  for (uint32_t v : {1u, 0u, static_cast<uint32_t>(packet.size()), static_cast<uint32_t>(packet.size())}) le32(&file, v);
  return file + packet;
}

// tshark's full dissection (-V) of the bytes sent from port `from` with the Z39.50
// dissector on that port: its run (standard output holds the tree).
inline RunResult DissectZ3950(const std::string& bytes, int from) {
  TempDir dir;
  const std::string pcap = dir / "segment.pcap";
  WriteFile(pcap, PcapOfTcpSegment(bytes, from, from == 40000 ? 40001 : 40000));
  SpawnOptions options;
  options.env["HOME"] = dir.path();  // no preference files of the machine's user
  return RunProgram({kTshark, "-r", pcap, "-d", "tcp.port==" + std::to_string(from) + ",z3950", "-V"}, "",
                    std::chrono::seconds(60), options);
}

}  // namespace kuvztest
