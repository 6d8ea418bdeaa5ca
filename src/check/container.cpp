/*
 * Walks a file's top-level boxes by seeking through it, records the major brand of any "ftyp" and
 * how far a box claims to run past the end of the file, and loads a movie box into memory. Within
 * that box it finds the first video track and reads its listed sample count and avcC level.
 * `children` splits a byte range into boxes, `find` picks the first box of a type, and
 * `readTracks` descends trak, mdia, minf, stbl and stsd with them. No state is kept between calls.
 */
#include "check/container.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <vector>

namespace gb::check {

namespace {

// A movie box larger than this is not read: no file of ours comes near it.
constexpr int64_t kMaxMovieBox = int64_t{256} << 20;

uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
// Joins two big-endian 32-bit halves: the high word comes first in the file.
uint64_t be64(const unsigned char* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

struct Box {
  std::string_view type;
  const unsigned char* body = nullptr;
  size_t size = 0;  // of the body
};

// The boxes within `data`; a box that runs past the end is cut there.
std::vector<Box> children(const unsigned char* data, size_t n) {
  // A size of 1 means a 64-bit size follows the type, and 0 means the box runs to the end of
  // `data`. For example, with n = 20 and a size field of 30, the length is cut to 20 and the body
  // is 12 bytes.
  std::vector<Box> out;
  size_t at = 0;
  while (n - at >= 8) {
    uint64_t size = be32(data + at);
    size_t head = 8;
    if (size == 1 && n - at >= 16) {
      size = be64(data + at + 8);
      head = 16;
    } else if (size == 0) {
      size = n - at;
    }
    // A size smaller than its own header could not move `at` forward, so the walk stops. A size of
    // 1 with fewer than 16 bytes left also stops here.
    if (size < head) break;
    size_t len = size > n - at ? n - at : static_cast<size_t>(size);
    out.push_back(
        {std::string_view(reinterpret_cast<const char*>(data + at + 4), 4), data + at + head, len - head});
    at += len;
  }
  return out;
}

const Box* find(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

// Fills the video fields from the first track whose handler is "vide".
void readTracks(const unsigned char* moov, size_t n, Container& c) {
  for (const Box& trak : children(moov, n)) {
    if (trak.type != "trak") continue;
    auto tb = children(trak.body, trak.size);
    const Box* mdia = find(tb, "mdia");
    if (!mdia) continue;
    auto mb = children(mdia->body, mdia->size);
    const Box* hdlr = find(mb, "hdlr");
    // The handler type sits after 4 bytes of version and flags and 4 bytes of pre_defined.
    if (!hdlr || hdlr->size < 12 ||
        std::string_view(reinterpret_cast<const char*>(hdlr->body + 8), 4) != "vide")
      continue;
    const Box* minf = find(mb, "minf");
    // Once the video track is found, a missing inner box ends the search without trying later
    // tracks.
    if (!minf) return;
    auto nb = children(minf->body, minf->size);
    const Box* stbl = find(nb, "stbl");
    if (!stbl) return;
    auto sb = children(stbl->body, stbl->size);
    if (const Box* stsz = find(sb, "stsz"); stsz && stsz->size >= 12) {
      // In both stsz and stz2 the sample count sits at offset 8, after version and flags and a
      // 4-byte size field.
      c.listedFrames = be32(stsz->body + 8);
    } else if (const Box* stz2 = find(sb, "stz2"); stz2 && stz2->size >= 12) {
      c.listedFrames = be32(stz2->body + 8);
    }
    const Box* stsd = find(sb, "stsd");
    if (!stsd || stsd->size < 8) return;
    // stsd starts with 4 bytes of version and flags and a 4-byte entry count before its entries.
    auto entries = children(stsd->body + 8, stsd->size - 8);
    if (entries.empty()) return;
    const Box& e = entries.front();
    // A visual sample entry holds 78 bytes of fixed fields before its boxes.
    if (e.size <= 78) return;
    auto eb = children(e.body + 78, e.size - 78);
    if (const Box* avcC = find(eb, "avcC"); avcC && avcC->size >= 4) {
      // The fourth avcC byte is level_idc, after the configuration version, profile and
      // compatibility bytes.
      c.avcLevel = avcC->body[3];
    }
    return;
  }
}

}  // namespace

Container readContainer(const std::string& path) {
  Container c;
  // The file is opened at its end so `tellg` gives its size.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return c;
  c.fileSize = static_cast<int64_t>(f.tellg());
  int64_t at = 0;
  bool first = true;
  while (c.fileSize - at >= 8) {
    unsigned char head[16];
    // A short read near the end sets the stream's failure bits, and a later seek would not work
    // until they are cleared.
    f.clear();
    f.seekg(at);
    f.read(reinterpret_cast<char*>(head), sizeof head);
    size_t got = static_cast<size_t>(f.gcount());
    if (got < 8) break;
    std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    int64_t size = be32(head);
    int64_t headLen = 8;
    if (size == 1) {
      if (got < 16) break;
      size = static_cast<int64_t>(be64(head + 8));
      headLen = 16;
    } else if (size == 0) {
      size = c.fileSize - at;
    }
    // As in `children`, a size below the header length would not advance `at`.
    if (size < headLen) break;
    // The first box of every MP4 or MOV file we can read is one of these.
    if (first && type != "ftyp" && type != "moov" && type != "mdat" && type != "wide" && type != "free")
      return c;
    first = false;
    c.iso = true;
    if (type == "ftyp" && size >= 12) c.brand = std::string(reinterpret_cast<const char*>(head + 8), 4);
    // A box past the end pushes `at` beyond the file size, so only the last box can set this. For
    // example, a box at 1000 of size 500 in a 1200-byte file gives 300.
    if (at + size > c.fileSize) c.missingBytes = at + size - c.fileSize;
    // A movie box is read only while no frame count has been found and its body is within the
    // limit.
    if (type == "moov" && c.listedFrames < 0 && size - headLen <= kMaxMovieBox) {
      // The buffer is clipped to the bytes that are actually present.
      std::vector<unsigned char> body(static_cast<size_t>(std::min(size, c.fileSize - at) - headLen));
      f.clear();
      f.seekg(at + headLen);
      f.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()));
      if (static_cast<size_t>(f.gcount()) == body.size()) {
        readTracks(body.data(), body.size(), c);
      }
    }
    at += size;
  }
  return c;
}

}  // namespace gb::check
