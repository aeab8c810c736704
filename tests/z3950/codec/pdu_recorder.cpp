// Records the PDUs that a Z39.50 client sends: listens on 127.0.0.1, frames every PDU of
// every connection, saves its bytes as <dir>/<n>-<kind>.ber and answers it well enough for
// the client to go on (Init accepted, Search with 5 hits, Present with one SUTRS record,
// empty Scan, successful Sort and Delete, Close). Used once to capture the fixtures in
// tests/fixtures/z3950 (see record-fixtures); not run by the tests.
//
//   z3950_pdu_recorder <table> <dir> <connections>
// prints the port it listens on, serves that many connections one after another, then ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "z3950/codec/ber.h"
#include "z3950/codec/codec.h"
#include "z3950/codec/value.h"

namespace {

// A PDU kind's name is read at the index of its choiceId, so these 23 entries follow the choice
// order of PDU. Serve checks the range 0 to 22 before indexing.
const char* const kKinds[] = {"init",    "initResponse", "search",       "searchResponse", "present",
                              "presentResponse", "delete", "deleteResponse", "accessControl",
                              "accessControlResponse", "resourceControl", "resourceControlResponse",
                              "trigger", "resourceReport", "resourceReportResponse", "scan",
                              "scanResponse", "sort", "sortResponse", "segment", "es", "esResponse",
                              "close"};

// Copies each set bit of the request into a new bit string of the same length, so the answer
// grants exactly the versions or options the client set.
AsnBits* AllBits(const AsnBits* asked) {
  AsnBits* b = NewBits(asked->bitLen);
  for (int i = 0; i < asked->bitLen; ++i) {
    if (GetAsnBit(const_cast<AsnBits*>(asked), i)) SetAsnBit(b, i);
  }
  return b;
}

// Builds just enough of a response for each handled request kind and echoes the referenceId so the
// client can match it. For any other kind it returns nullptr, and Serve then sends nothing back.
z3950::PDU* Answer(z3950::PDU* in) {
  z3950::PDU* out = NewValue<z3950::PDU>();
  switch (in->choiceId) {
    case z3950::PDU::initRequest_ID: {
      const z3950::InitializeRequest* q = in->a.initRequest;
      z3950::InitializeResponse* r = NewValue<z3950::InitializeResponse>();
      r->referenceId = q->referenceId;
      r->protocolVersion = AllBits(q->protocolVersion);
      r->options = AllBits(q->options);
      r->preferredMessageSize = NewInt(65536);
      r->exceptionalRecordSize = NewInt(65536);
      r->result = NewBool(true);
      r->implementationName = NewOcts("kuvz PDU recorder");
      out->choiceId = z3950::PDU::initResponse_ID;
      out->a.initResponse = r;
      return out;
    }
    case z3950::PDU::searchRequest_ID: {
      z3950::SearchResponse* r = NewValue<z3950::SearchResponse>();
      r->referenceId = in->a.searchRequest->referenceId;
      // Search reports 5 hits but returns none, and nextResultSetPosition 1 points at the first of
      // them.
      r->resultCount = NewInt(5);
      r->numberOfRecordsReturned = NewInt(0);
      r->nextResultSetPosition = NewInt(1);
      r->searchStatus = NewBool(true);
      out->choiceId = z3950::PDU::searchResponse_ID;
      out->a.searchResponse = r;
      return out;
    }
    case z3950::PDU::presentRequest_ID: {
      z3950::PresentResponse* r = NewValue<z3950::PresentResponse>();
      r->referenceId = in->a.presentRequest->referenceId;
      r->numberOfRecordsReturned = NewInt(1);
      r->nextResultSetPosition = NewInt(2);
      r->presentStatus = NewInt(0);
      z3950::External* ext = NewValue<z3950::External>();
      ext->direct_reference = NewOid("1.2.840.10003.5.101");
      ext->encoding = NewValue<z3950::ExternalEncoding>();
      ext->encoding->choiceId = z3950::ExternalEncoding::single_ASN1_type_ID;
      // The record is a SUTRS string already in BER: universal tag 27 (0x1B), length 5, then
      // "hello".
      ext->encoding->a.single_ASN1_type = NewOcts("\x1b\x05hello", 7);
      z3950::NamePlusRecord* npr = NewValue<z3950::NamePlusRecord>();
      npr->name = NewOcts("Default");
      npr->record = NewValue<z3950::NamePlusRecordContent>();
      npr->record->choiceId = z3950::NamePlusRecordContent::retrievalRecord_ID;
      npr->record->a.retrievalRecord = ext;
      r->records = NewValue<z3950::Records>();
      r->records->choiceId = z3950::Records::responseRecords_ID;
      r->records->a.responseRecords = NewList();
      ListAppend(r->records->a.responseRecords, npr);
      out->choiceId = z3950::PDU::presentResponse_ID;
      out->a.presentResponse = r;
      return out;
    }
    case z3950::PDU::scanRequest_ID: {
      z3950::ScanResponse* r = NewValue<z3950::ScanResponse>();
      r->referenceId = in->a.scanRequest->referenceId;
      r->scanStatus = NewInt(0);
      r->numberOfEntriesReturned = NewInt(0);
      out->choiceId = z3950::PDU::scanResponse_ID;
      out->a.scanResponse = r;
      return out;
    }
    case z3950::PDU::sortRequest_ID: {
      z3950::SortResponse* r = NewValue<z3950::SortResponse>();
      r->referenceId = in->a.sortRequest->referenceId;
      r->sortStatus = NewInt(0);
      out->choiceId = z3950::PDU::sortResponse_ID;
      out->a.sortResponse = r;
      return out;
    }
    case z3950::PDU::deleteResultSetRequest_ID: {
      z3950::DeleteResultSetResponse* r = NewValue<z3950::DeleteResultSetResponse>();
      r->referenceId = in->a.deleteResultSetRequest->referenceId;
      r->deleteOperationStatus = NewInt(0);
      out->choiceId = z3950::PDU::deleteResultSetResponse_ID;
      out->a.deleteResultSetResponse = r;
      return out;
    }
    // Close is answered with a Close of reason 0, and Serve ends the connection after sending it.
    case z3950::PDU::close_ID: {
      z3950::Close* r = NewValue<z3950::Close>();
      r->referenceId = in->a.close->referenceId;
      r->closeReason = NewInt(0);
      out->choiceId = z3950::PDU::close_ID;
      out->a.close = r;
      return out;
    }
    default:
      return nullptr;
  }
}

// Handles one connection. It reads chunks of up to 4096 bytes into the framer, then takes every
// complete PDU the framer holds and saves, logs and answers each one. It stops when the peer
// closes, framing fails, a write falls short or a Close arrives. counter is shared by all
// connections, so file numbers go on across them.
void Serve(int fd, const PduCodec& codec, const std::string& dir, int* counter) {
  PduFramer framer(1 << 20);
  NibbleArena arena;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    // 0 is an orderly close by the peer and a negative value is a read error; either ends this
    // connection.
    if (got <= 0) return;
    framer.Feed(chunk, static_cast<size_t>(got));
    std::span<const uint8_t> bytes;
    for (;;) {
      const FrameStatus st = framer.Next(&bytes);
      // kNeedMore means the bytes so far hold no complete PDU, so reading resumes. Any status
      // other than kPdu drops the connection.
      if (st == FrameStatus::kNeedMore) break;
      if (st != FrameStatus::kPdu) {
        std::fprintf(stderr, "recorder: framing failed\n");
        return;
      }
      // Each PDU is decoded and answered inside an ArenaScope on the one arena, and that arena is
      // reset before the next frame.
      ArenaScope scope(arena);
      std::string error;
      z3950::PDU* pdu = static_cast<z3950::PDU*>(codec.Decode("PDU", bytes.data(), bytes.size(), &error));
      // A PDU that fails to decode, or whose choice falls outside the table, is still saved under
      // the kind "undecoded".
      const char* kind = pdu != nullptr && pdu->choiceId >= 0 && pdu->choiceId <= 22 ? kKinds[pdu->choiceId] : "undecoded";
      char name[64];
      // The counter is incremented first, so the first file is 01-<kind>.ber.
      std::snprintf(name, sizeof name, "%02d-%s.ber", ++*counter, kind);
      // A file that cannot be opened is skipped; the PDU is still logged and answered.
      FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
      if (f != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
      }
      // The decoder's error is appended only when decoding failed.
      std::fprintf(stderr, "recorder: %s (%zu bytes)%s%s\n", name, bytes.size(), pdu ? "" : ": ", error.c_str());
      z3950::PDU* answer = pdu != nullptr ? Answer(pdu) : nullptr;
      std::string out;
      // Nothing is written when there is no answer or encoding fails. A write that sends fewer
      // bytes than the answer ends the connection.
      if (answer != nullptr && codec.Encode("PDU", answer, &out, &error)) {
        if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
      }
      // Decided before arena.Reset so that pdu is not read after the reset.
      const bool closing = pdu != nullptr && pdu->choiceId == z3950::PDU::close_ID;
      arena.Reset();
      if (closing) return;
    }
  }
}

}  // namespace

// Takes the codec table, the output directory and the number of connections. It returns 2 on bad
// usage, and 1 when the table fails to load or the socket cannot be set up.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <table> <dir> <connections>\n", argv[0]);
    return 2;
  }
  PduCodec codec;
  std::string error;
  if (!codec.Load(argv[1], &error)) {
    std::fprintf(stderr, "recorder: %s\n", error.c_str());
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address has port 0, so bind takes any free port on the loopback address, and
  // getsockname reads the chosen port back.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 5) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("recorder");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  // Flushed so a process reading stdout gets the port before accept blocks.
  std::fflush(stdout);
  int counter = 0;
  // Connections are served one at a time. A count that atoi cannot read gives 0, and then none are
  // served.
  for (int served = 0; served < std::atoi(argv[3]); ++served) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return 1;
    Serve(fd, codec, argv[2], &counter);
    close(fd);
  }
  close(listener);
  return 0;
}
