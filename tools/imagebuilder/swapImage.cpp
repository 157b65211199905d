// An image file as a machine of the other byte order would have written it.
//
// On such a machine every word (headers, references, tables, sizes) has its
// bytes the other way round, while the bytes of byte objects lie in the same
// order; a Float is one word, a Double one 8-byte value, a TwoByteString a
// row of 16-bit values. The rt's table and the oldRt's segments are byte
// objects whose body is words. So the tool reverses every word of the body
// except inside byte objects, where it does what the other machine's layout
// asks for. It works on the file alone, by the saved addresses: a body's
// place in the file follows from the region it was saved in.
#include "swapImage.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>

#include "mman/mmBlockTable.h"
#include "mman/mmImage.h"
#include "mman/mmObject.h"
#include "mman/mmRegistry.h"

namespace {

enum Mode : uint8_t { swapWord = 0, keepBytes, reverseEight, swapHalves };

struct Region {
  uint32_t start, bytes;  // saved addresses
  uint64_t offset;        // in the file
};

struct Image {
  std::vector<uint8_t> &file;
  ImageHeader h;
  std::vector<Region> data, tables;  // body regions and header tables
  std::vector<Region> fixedBlocks;   // occupied fixed blocks
  Region large;
  std::vector<uint8_t> modes;        // per body word, from offset 512
  std::string &error;

  bool fail(const std::string &message) {
    error = message;
    return false;
  }
  uint32_t word(uint64_t offset) const {
    uint32_t w;
    memcpy(&w, file.data() + offset, 4);
    return w;
  }
  // The file offset of a saved address in one of the regions, or 0.
  static uint64_t find(const std::vector<Region> &regions, uint32_t a, uint32_t bytes) {
    for (const Region &r : regions)
      if (a >= r.start && (uint64_t)a + bytes <= (uint64_t)r.start + r.bytes) return r.offset + (a - r.start);
    return 0;
  }
  uint64_t header(uint32_t a) const { return find(tables, a, headerBytes); }

  bool layout() {
    if (file.size() < imageHeaderSize) return fail("shorter than a header");
    memcpy(&h, file.data(), sizeof h);
    if (!(h.flags & imageFlagLittleEndian)) return fail("the image is not in this machine's byte order");
    if (h.bodyFormat != 0) return fail("only raw bodies can be turned around");
    uint64_t at = imageHeaderSize;
    auto take = [&](uint32_t start, uint32_t bytes) {
      Region r{start, bytes, at};
      at += bytes;
      return r;
    };
    data.push_back(take(h.permDataStart, h.permDataBytes));
    tables.push_back(take(h.permTableStart, h.permTableBytes));
    data.push_back(take(h.pastStart, h.pastBytes));
    tables.push_back(data.back());  // past-space headers lie among their bodies
    large = take(h.largeDataStart, h.largeDataBytes);
    Region largeTable = take(h.largeTableStart, h.largeTableBytes);
    Region fixedData = take(h.fixedDataStart, h.fixedDataBytes);
    Region fixedTables = take(h.fixedTableStart, h.fixedTableBytes);
    Region oldData = take(h.oldDataStart, h.oldDataBytes);
    uint64_t mapOffset = at;
    uint32_t segments = h.extraOldSegments + 1;
    if (h.extraOldSegments) at += segments * 16ull;
    Region oldTables = take(h.oldTableStart, h.oldTableBytes);
    if (at > file.size()) return fail("the body is shorter than the header says");
    (void)largeTable;
    if (h.extraOldSegments) {
      uint64_t d = oldData.offset, t = oldTables.offset;
      for (uint32_t i = 0; i < segments; i++) {
        uint64_t m = mapOffset + i * 16ull;
        data.push_back({word(m), word(m + 4), d});
        tables.push_back({word(m + 8), word(m + 12), t});
        d += word(m + 4);
        t += word(m + 12);
      }
    } else {
      data.push_back(oldData);
      tables.push_back(oldTables);
    }
    return fixedLayout(fixedData, fixedTables);
  }

  // The occupied fixed blocks in the order the writer wrote their bodies.
  bool fixedLayout(const Region &fixedData, const Region &tablesRegion) {
    uint64_t bodyAt = fixedData.offset;
    uint64_t t = tablesRegion.offset, end = tablesRegion.offset + tablesRegion.bytes;
    uint32_t savedStart = h.fixedTableStart;
    while (t < end) {
      uint32_t count = 0, nextStart = 0;
      uint64_t limit = end;
      // The marker of the segment's last block gives its entry count.
      for (uint64_t e = t; e + entryBytes <= limit; e += entryBytes)
        if ((word(e + 8) & 3) == 3) {
          count = word(e + 8) >> 2;
          nextStart = word(e + 4);
          limit = t + (uint64_t)count * entryBytes;
          break;
        }
      if (!count || t + (uint64_t)count * entryBytes > end) return fail("a fixed segment's table has no marker");
      uint32_t head = 0;
      for (uint32_t i = 0; i < count; i++)
        if (!word(t + i * entryBytes) && word(t + i * entryBytes + 12)) head = savedStart + i * entryBytes;
      for (uint32_t e = head, steps = 0; e && steps <= count; steps++) {
        uint64_t o = t + (e - savedStart);
        if (e < savedStart || o + entryBytes > t + (uint64_t)count * entryBytes) return fail("a fixed link leaves its table");
        uint32_t owner = word(o + 8);
        if (owner && (owner & 3) != 3) {
          fixedBlocks.push_back({word(o + 12), word(o + 16) * 4, bodyAt});
          bodyAt += word(o + 16) * 4ull;
        }
        e = (owner & 3) == 3 ? 0 : word(o + 4);
      }
      t += (uint64_t)count * entryBytes;
      savedStart = nextStart;
    }
    return true;
  }

  // The file offset of an object's body, by where it was saved.
  uint64_t bodyOffset(uint32_t dataPtr, uint32_t code, uint32_t bytes) {
    if (code == sizeCodeLarge) return find({large}, dataPtr, bytes);
    if (code == sizeCodeFixed) return find(fixedBlocks, dataPtr, bytes);
    return find(data, dataPtr, bytes);
  }

  void mark(uint64_t offset, uint32_t bytes, Mode mode) {
    for (uint64_t o = offset; o < offset + ((bytes + 3) & ~3u); o += 4) modes[(o - imageHeaderSize) / 4] = mode;
  }

  void visit(uint64_t at, uint32_t rtTable, const std::map<uint32_t, bool> &segments, const Oop classes[4]) {
    uint32_t dataPtr = word(at), cls = word(at + 4), flags = word(at + 8);
    if (!cls || (int32_t)flags < 0 || !dataPtr) return;
    uint32_t code = sizeCodeOf(flags);
    uint32_t bytes = code < sizeCodeExtended ? code : 0;
    if (code >= sizeCodeExtended) {
      uint64_t sizeWord = bodyOffset(dataPtr - 4, code == sizeCodeExtended ? 0 : code, 4);
      if (!sizeWord) return;
      bytes = word(sizeWord);
    }
    if (!bytes) return;
    uint64_t offset = bodyOffset(dataPtr, code, bytes);
    if (!offset) return;
    // The header's own address decides whether it is a table object.
    uint32_t self = 0;
    for (const Region &r : tables)
      if (at >= r.offset && at < r.offset + r.bytes) self = r.start + (uint32_t)(at - r.offset);
    if (self == rtTable || segments.count(self)) return;
    if (cls == classes[0]) return;  // Float: one word
    Mode mode = cls == classes[1] ? reverseEight : (cls == classes[2] || cls == classes[3]) ? swapHalves : keepBytes;
    mark(offset, bytes, mode);
  }

  bool classify() {
    modes.assign((file.size() - imageHeaderSize) / 4, swapWord);
    uint64_t reg = header(h.registryOop);
    if (!reg) return fail("the registry is in no table");
    uint64_t slots = find(data, word(reg), 40 * 4);
    if (!slots) return fail("the registry's body is in no region");
    auto slot = [&](int i) { return word(slots + i * 4); };
    Oop classes[4] = {slot(floatClassX), slot(doubleClassX), slot(twoByteStringClassX), slot(twoByteSymbolClassX)};
    std::map<uint32_t, bool> segments;
    for (uint32_t s = slot(oldRtOopX); s && s != slot(nilOopX) && !segments.count(s);) {
      segments[s] = true;
      uint64_t sh = header(s);
      uint64_t body = sh ? find(data, word(sh), 12) : 0;
      if (!body) return fail("an oldRt segment is in no region");
      s = word(body + 4);
    }
    for (size_t i = 0; i < tables.size(); i++) {
      const Region &r = tables[i];
      if (i == 1) continue;  // past space is walked object by object
      for (uint64_t a = r.offset; a + headerBytes <= r.offset + r.bytes; a += headerBytes)
        visit(a, slot(rtOopX), segments, classes);
    }
    const Region &past = data[1];
    for (uint64_t a = past.offset; a + headerBytes <= past.offset + past.bytes;) {
      uint32_t self = past.start + (uint32_t)(a - past.offset);
      uint32_t dataPtr = word(a), cls = word(a + 4), flags = word(a + 8);
      uint32_t code = sizeCodeOf(flags);
      uint64_t next;
      if (!cls) next = a + headerBytes + 4ull * flags;
      else {
        visit(a, slot(rtOopX), segments, classes);
        if (code < sizeCodeExtended && dataPtr == self + headerBytes) next = a + headerBytes + ((code + 3) & ~3u);
        else if (code >= sizeCodeExtended && dataPtr == self + headerBytes + 4)
          next = a + headerBytes + 4 + ((word(a + headerBytes) + 3) & ~3u);
        else {
          uint32_t w = a + headerBytes + 4 <= file.size() ? word(a + headerBytes) : 0;
          next = a + headerBytes + ((w & 3) == 3 ? (w & ~3u) : 0);
        }
      }
      if (next <= a) return fail("past space does not walk");
      a = next;
    }
    return true;
  }

  void apply() {
    for (size_t i = 0; i < modes.size(); i++) {
      uint8_t *w = file.data() + imageHeaderSize + i * 4;
      switch (modes[i]) {
        case swapWord: std::swap(w[0], w[3]), std::swap(w[1], w[2]); break;
        case keepBytes: break;
        case swapHalves: std::swap(w[0], w[1]), std::swap(w[2], w[3]); break;
        case reverseEight:
          if (i + 1 < modes.size() && modes[i + 1] == reverseEight) {
            std::reverse(w, w + 8);
            i++;
          }
          break;
      }
    }
    for (uint16_t offset : imageHeaderWordOffsets) std::reverse(file.data() + offset, file.data() + offset + 4);
    file[offsetof(ImageHeader, flags)] &= (uint8_t)~imageFlagLittleEndian;
    ImageHeader swapped;
    memcpy(&swapped, file.data(), sizeof swapped);
    uint32_t sum = imageHeaderChecksum(&swapped);
    memcpy(file.data() + offsetof(ImageHeader, checksum), &sum, 4);
  }
};

}  // namespace

bool swapImageBytes(std::vector<uint8_t> &file, std::string &error) {
  Image image{file, {}, {}, {}, {}, {}, {}, error};
  if (!image.layout() || !image.classify()) return false;
  image.apply();
  return true;
}
