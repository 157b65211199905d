// Image files made by the builder, loaded into fresh object memories in this
// process: the loaded memory must be the built one object for object
// (classes, hashes, contents), whatever addresses, sizes, byte order and
// load policy, and the heap verifier must hold.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bootMemory.h"
#include "builder.h"
#include "ext/exOption.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "mman/mmRt.h"
#include "mman/mmSnapshot.h"
#include "mman/mmVerify.h"
#include "nativeRunner.h"
#include "primHarness.h"
#include "stack/send.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/nmZone.h"
#include "swapImage.h"

namespace {

// Objects in every space, pointer and byte kinds of every byte-order rule,
// bodies with size words, free chunks and free headers.
const char everySpace[] = R"(
space perm 20000
space old 30000
herald Loader Test
object old array 5 4
object past array 4 3
object past bytes 3 10
object past twobyte 2 3
object perm array 3 5
object perm string 2 7
object perm double 1 0
object old string 3 2100
object old array 1 600
object large bytes 2 5000
object large largeint 1 3000
object fixed bytes 3 100
object fixed string 2 17
object old twobyte 2 5
object old symbol 1 9
object old float 2 0
object old double 2 0
object perm weak 1 3
garbage 6 40
garbage 3 400
)";

// Several fixed segments with free blocks between the occupied ones, and
// free large blocks.
const char blocks[] = R"(
space fixed 400
space large 20000
object fixed bytes 6 300
object fixed string 5 700
object large bytes 6 3000
object old array 2 3
free fixed 3
free large 2
)";

// No perm space: what a promote load takes.
const char noPerm[] = R"(
space old 30000
object old array 6 4
object past array 2 2
object old bytes 4 33
object large bytes 1 4000
object fixed bytes 2 50
garbage 4 300
)";

// The memory reachable from the registry, numbered breadth first, so that
// two memories compare regardless of where their objects lie. The tables'
// own words are addresses: the rt is compared as the set of its entries.
struct Signature {
  std::vector<std::string> objects;
  std::vector<uint32_t> rtEntries;
  bool operator==(const Signature &) const = default;
};

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%x", v);
  return b;
}

Signature signature() {
  std::map<Oop, uint32_t> index;
  std::vector<Oop> queue;
  auto number = [&](Oop o) -> std::string {
    if (isImmediate(o) || !o) return "i" + hex(o);
    auto [it, fresh] = index.insert({o, (uint32_t)queue.size()});
    if (fresh) queue.push_back(o);
    return "#" + std::to_string(it->second);
  };
  std::vector<Oop> skipBodies = {sysOop(rtOopX)};
  Oop ring = sysOop(oldRtOopX);
  if (ring != nilOop()) {
    Oop s = ring;
    do {
      skipBodies.push_back(s);
      s = oopStackSeg(s)->next;
    } while (s != ring);
  }
  number(sysOopRegistryOop);
  Signature sig;
  for (size_t i = 0; i < queue.size(); i++) {
    ObjectHeader *h = hdr(queue[i]);
    std::string line = "c" + number(classOf(queue[i])) + " f" + hex(h->flags & (fHashMask | fGCSpecial | fEphemeronNotWeak | fImmutable | fHasPtrs)) +
                       " s" + std::to_string(byteSize(h)) + ":";
    bool skip = false;
    for (Oop o : skipBodies) skip |= o == queue[i];
    if (skip) {
      line += "table";
    } else if (hasPointers(h)) {
      for (uint32_t k = 0; k < slotCount(h); k++) line += " " + number(slotsOf(h)[k]);
    } else {
      for (uint32_t k = 0; k < byteSize(h); k++) line += hex(bytesOf(h)[k]) + ".";
    }
    sig.objects.push_back(line);
  }
  for (uint32_t a = rt.base; a < rt.end; a += 4) sig.rtEntries.push_back(index.at(*(Oop *)(uintptr_t)a));
  std::sort(sig.rtEntries.begin(), sig.rtEntries.end());
  return sig;
}

std::string problems() {
  const char *p = verifyHeap();
  return p ? p : "";
}

std::vector<uint8_t> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string &path, const std::vector<uint8_t> &data) {
  std::ofstream out(path, std::ios::binary);
  out.write((const char *)data.data(), (std::streamsize)data.size());
}

struct LoadOptions {
  const char *policy = nullptr;
  uint32_t eden = 0, survivor = 0, large = 0, fixed = 0, code = 0;
};

class ImageLoad : public testing::Test {
 protected:
  std::string dir;

  std::vector<std::string> files() {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }

  void SetUp() override {
    char pattern[] = "/tmp/quelmar-load-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir = pattern;
  }
  void TearDown() override {
    mOptionEdenSpaceSize = mOptionSurvivorSpaceSize = mOptionLargeSpaceSize = 0;
    mOptionFixedSpaceInitialSize = mOptionCompiledCodeCacheSize = 0;
    desiredLoadPolicyName = nullptr;
    loadBlockHint = 0;
    loadBlockGiven = nullptr;
    // Loading and building leave the image's herald behind; reports made
    // by later tests name the engine's own.
    viHeraldString[0] = 0;
    for (const std::string &name : files()) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
  }

  // Builds the description's memory and writes it; answers its signature.
  Signature build(const char *description, const std::string &path) {
    BuildDescription d;
    std::string error;
    EXPECT_TRUE(parseDescription(description, d, error)) << error;
    EXPECT_TRUE(buildMemory(d, error)) << error;
    EXPECT_EQ(problems(), "");
    Signature s = signature();
    EXPECT_TRUE(writeBuiltImage(d, path, error)) << error;
    releaseBootMemory();
    return s;
  }

  void load(const std::string &path, const LoadOptions &o = LoadOptions()) {
    desiredLoadPolicyName = o.policy;
    mOptionEdenSpaceSize = o.eden;
    mOptionSurvivorSpaceSize = o.survivor;
    mOptionLargeSpaceSize = o.large;
    mOptionFixedSpaceInitialSize = o.fixed;
    mOptionCompiledCodeCacheSize = o.code;
    ASSERT_EQ(loadImageFile(path.c_str()), 1);
  }
};

TEST_F(ImageLoad, EveryRegionMovedAndTheSameObjectsArrive) {
  std::string path = dir + "/every.im";
  Signature built = build(everySpace, path);
  load(path, {nullptr, 500000, 70000, 300000, 260000, 0});
  const RelocationDeltas &d = relocationDeltas;
  for (int32_t delta : {d.past, d.oldTable, d.permTable, d.oldData, d.permData, d.largeData, d.largeTable, d.fixedData,
                        d.fixedTable})
    EXPECT_NE(delta, 0);
  EXPECT_EQ(permSpaceRelocated, 1);
  EXPECT_EQ(problems(), "");
  EXPECT_GT(built.objects.size(), 100u);
  EXPECT_GT(built.rtEntries.size(), 2u);
  EXPECT_TRUE(signature() == built);
  EXPECT_EQ(numLargeSpaceObjects(), 3u);
  uint32_t fixedObjects = 0;
  occupiedFsDataSlotsIn(fixedSpaceSegs.first, &fixedObjects);
  EXPECT_EQ(fixedObjects, 5u);
  EXPECT_EQ(firstFreeSlotX, 68);  // two temporaries, then the timer and input Semaphores
  releaseLoadedKernel();
}

// The kernel class library, compiled and materialised by the builder,
// arrives whole: the same objects, and a sound heap.
TEST_F(ImageLoad, TheCompiledKernelLibraryLoads) {
  std::string path = dir + "/kernel.im";
  std::string description = std::string("kernel ") + QUELMAR_SOURCE_DIR + "/image/kernel\nsource " +
                            QUELMAR_SOURCE_DIR + "/image/main.st\nstart Main\n";
  Signature built = build(description.c_str(), path);
  EXPECT_GT(built.objects.size(), 2000u);  // classes, methods, literals, symbols
  load(path, {nullptr, 500000, 70000, 300000, 260000, 0});
  EXPECT_EQ(problems(), "");
  EXPECT_TRUE(signature() == built);
  releaseLoadedKernel();
}

// The selector of that name that a class or a superclass defines, or 0.
static Oop definedSelector(Oop cls, const std::string &name) {
  for (Oop c = cls; c != nilOop(); c = slotsOf(hdr(c))[classSuperclassSlot]) {
    Oop dict = slotsOf(hdr(c))[1];
    if (dict == nilOop()) continue;
    uint32_t named = namedSlotsOfFormat(classFormat(classOf(dict)));
    for (uint32_t i = named; i + 1 < slotCount(hdr(dict)); i += 2) {
      Oop key = slotsOf(hdr(dict))[i];
      if (isHeapOop(key) && key != nilOop() && !hasPointers(hdr(key)) &&
          std::string((const char *)bytesOf(hdr(key)), byteSize(hdr(key))) == name)
        return key;
    }
  }
  return 0;
}

// Start-up leaves the code zone executable and the translator ready: a
// kernel method of the loaded image is looked up, translated and run.
TEST_F(ImageLoad, TheLoadedKernelRunsInTranslatedCode) {
  std::string path = dir + "/run.im";
  std::string description = std::string("kernel ") + QUELMAR_SOURCE_DIR + "/image/kernel\nsource " +
                            QUELMAR_SOURCE_DIR + "/image/main.st\nstart Main\n";
  build(description.c_str(), path);
  load(path, {nullptr, 500000, 70000, 300000, 260000, 0});
  ASSERT_TRUE(codeZoneReady());
  EXPECT_EQ(nmZone.begin, (uint32_t)(uintptr_t)mCache + mCacheBytes);
  Oop smallInteger = immediateTable[3];
  Oop factorial = definedSelector(smallInteger, "factorial");
  ASSERT_NE(factorial, 0u);
  std::unique_ptr<uint8_t[]> memory(new uint8_t[9 * stackPageBytes]);
  initStacks((void *)(((uintptr_t)memory.get() + stackPageBytes - 1) & ~(uintptr_t)(stackPageBytes - 1)), 8);
  anyAck = anyReq;
  stackAtHead(stackAlloc(0));
  uint32_t nm = lookupForSend(smallInteger, factorial);
  ASSERT_GT(nm, maxLookupCode);
  EXPECT_EQ(runNative(nm + nMethodGlueEntry, smallIntegerOop(10)), smallIntegerOop(3628800));
  EXPECT_NE(sendTypeTable, nullptr);
  currentStack = nullptr;
  NumStacks = 0;
  releaseLoadedKernel();
  EXPECT_FALSE(codeZoneReady());
}

TEST_F(ImageLoad, FixedSegmentsAndFreeBlocksCloseUp) {
  std::string path = dir + "/blocks.im";
  BuildDescription d;
  std::string error;
  ASSERT_TRUE(parseDescription(blocks, d, error)) << error;
  ASSERT_TRUE(buildMemory(d, error)) << error;
  EXPECT_GT(numFixedSpaceSegs(), 2u);
  EXPECT_EQ(problems(), "");
  Signature built = signature();
  uint32_t fixedWords = occupiedFsDataSlots(), largeWords = occupiedLsDataSlots();
  ASSERT_TRUE(writeBuiltImage(d, path, error)) << error;
  releaseBootMemory();
  for (const char *policy : {"normal", "demote"}) {
    SCOPED_TRACE(policy);
    load(path, {policy});
    EXPECT_EQ(problems(), "");
    EXPECT_TRUE(signature() == built);
    // One segment now, the occupied blocks packed from its start.
    EXPECT_EQ(numFixedSpaceSegs(), 1u);
    EXPECT_EQ(occupiedFsDataSlots(), fixedWords);
    EXPECT_EQ(occupiedLsDataSlots(), largeWords);
    const BlockTable &t = fixedSpace.table;
    uint32_t expected = t.head->data;
    for (BlockTableEntry *e = t.head; e != t.tail; e = e->next) {
      EXPECT_NE(e->owner, 0u);
      EXPECT_EQ(e->data, expected);
      expected += e->size * 4;
    }
    EXPECT_EQ(t.tail->data, expected);
    releaseLoadedKernel();
  }
}

TEST_F(ImageLoad, EachPolicyKeepsTheObjects) {
  struct Case {
    const char *what, *description, *policy;
  } cases[] = {
      {"normal", everySpace, "normal"},
      {"demote", everySpace, "demote"},
      {"promote", noPerm, "promote"},
      {"demote without perm space", noPerm, "demote"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir + "/policy.im";
    Signature built = build(c.description, path);
    load(path, {c.policy});
    EXPECT_EQ(problems(), "");
    EXPECT_TRUE(signature() == built);
    if (std::string(c.policy) == "promote") {
      EXPECT_EQ(permSpaceExists, 1);
      EXPECT_EQ(numOldSpaceSegs(), 1u);
      EXPECT_TRUE(isPermAddress(sysOopRegistryOop));
      EXPECT_TRUE(isMarked(hdr(sysOopRegistryOop)));
    }
    if (std::string(c.policy) == "demote") {
      EXPECT_EQ(permSpaceExists, 0);
      EXPECT_TRUE(isOldAddress(sysOopRegistryOop));
      // Every segment but the absorbed perm space (the first) lost its marks.
      OldSegment *s = c.description == everySpace ? oldSpaceSegs.first->next : oldSpaceSegs.first;
      for (; s; s = s->next)
        for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes)
          ASSERT_FALSE(isMarked(hdr(a))) << std::hex << a;
    }
    releaseLoadedKernel();
  }
}

TEST_F(ImageLoad, TheOtherByteOrderLoadsToTheSameObjects) {
  for (const char *description : {everySpace, blocks}) {
    std::string path = dir + "/native.im", swapped = dir + "/swapped.im";
    Signature built = build(description, path);
    std::vector<uint8_t> file = readFile(path);
    std::string error;
    ASSERT_TRUE(swapImageBytes(file, error)) << error;
    ASSERT_NE(file, readFile(path));
    EXPECT_EQ(file[0x2c] & 1, 0);
    writeFile(swapped, file);
    for (const char *policy : {"normal", "demote"}) {
      SCOPED_TRACE(policy);
      load(swapped, {policy});
      EXPECT_EQ(imageNeedsByteSwap, 1);
      EXPECT_EQ(problems(), "");
      EXPECT_TRUE(signature() == built);
      releaseLoadedKernel();
    }
  }
}

// Old space's free totals are counted on the lists at load: a header whose
// counts are wrong does not make free space look larger or smaller.
TEST_F(ImageLoad, FreeTotalsComeFromTheLists) {
  std::string path = dir + "/counts.im";
  build(everySpace, path);
  load(path);
  uint32_t chunks = oldSpaceSegs.freeChunks, words = oldSpaceSegs.freeWords;
  releaseLoadedKernel();
  ASSERT_GT(chunks, 0u);
  std::vector<uint8_t> data = readFile(path);
  ImageHeader *h = (ImageHeader *)data.data();
  h->freeDataChunks = 0;
  h->freeDataWords = 0xFFFFFFF0;
  writeFile(path, data);
  load(path);
  EXPECT_EQ(oldSpaceSegs.freeChunks, chunks);
  EXPECT_EQ(oldSpaceSegs.freeWords, words);
  EXPECT_EQ(problems(), "");
  releaseLoadedKernel();
}

// A vacant old header that is in the rt must stay an object: it arrives as
// an empty ByteArray, while the other vacant headers form the free list.
TEST_F(ImageLoad, VacantHeaderInTheRtBecomesAnEmptyByteArray) {
  std::string path = dir + "/vacant.im";
  BuildDescription d;
  std::string error;
  ASSERT_TRUE(parseDescription(noPerm, d, error)) << error;
  ASSERT_TRUE(buildMemory(d, error)) << error;
  uint32_t freeHeaders = oldSpaceSegs.freeHeaderCount;
  ASSERT_GE(freeHeaders, 2u);
  ObjectHeader *vacant = hdr(oldSpaceSegs.freeHeaderList);
  oldSpaceSegs.freeHeaderList = vacant->dataPtr;
  oldSpaceSegs.freeHeaderCount--;
  *vacant = {0, 0, fInRt};
  *(Oop *)(uintptr_t)rt.end = oopOf(vacant);
  rt.end += 4;
  uint32_t rtCount = (rt.end - rt.base) / 4;
  ASSERT_TRUE(writeBuiltImage(d, path, error)) << error;
  releaseBootMemory();
  load(path);
  EXPECT_EQ(problems(), "");
  EXPECT_EQ((rt.end - rt.base) / 4, rtCount);
  EXPECT_EQ(oldSpaceSegs.freeHeaderCount, freeHeaders - 1);
  int emptyByteArrays = 0;
  for (uint32_t a = rt.base; a < rt.end; a += 4) {
    ObjectHeader *h = hdr(*(Oop *)(uintptr_t)a);
    if (h->classWord == sysOop(byteArrayClassX) && !h->dataPtr && sizeCode(h) == 0 && isInRt(h)) emptyByteArrays++;
  }
  EXPECT_EQ(emptyByteArrays, 1);
  releaseLoadedKernel();
}

// A snapshot of a loaded memory loads again to the same objects; loaded at
// the addresses it was saved with, nothing moves. All three loads use one
// block of this test's, so that the addresses can be chosen.
TEST_F(ImageLoad, SnapshotRoundTripAtTheSavedAddresses) {
  constexpr uint32_t room = 32 << 20;  // the builder's default spaces with room to spare
  void *block = mmap(nullptr, room, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  loadBlockGiven = block;
  loadBlockGivenBytes = room;
  std::string first = dir + "/first.im", second = dir + "/second.im";
  Signature built = build(everySpace, first);
  load(first);
  uint32_t written = 0;
  ASSERT_EQ(snapshotToFile(second.c_str(), loadNormal, &written), 0);
  EXPECT_EQ(written, (uint32_t)readFile(second).size());
  releaseLoadedKernel();

  load(second);
  const RelocationDeltas &d = relocationDeltas;
  for (int32_t delta : {d.past, d.oldTable, d.permTable, d.oldData, d.permData, d.largeData, d.largeTable, d.fixedData,
                        d.fixedTable})
    EXPECT_EQ(delta, 0);
  EXPECT_EQ(permSpaceRelocated, 0);
  EXPECT_EQ(problems(), "");
  EXPECT_TRUE(signature() == built);
  releaseLoadedKernel();

  // Perm space in place, everything above it moved: only the perm objects
  // that the tables name are relocated, one by one.
  load(second, {nullptr, 0, 0, 2 * defaultLargeBytes, 0, 0});
  EXPECT_EQ(d.permData, 0);
  EXPECT_EQ(d.permTable, 0);
  EXPECT_EQ(d.past, 0);
  EXPECT_NE(d.oldTable, 0);
  EXPECT_NE(d.fixedData, 0);
  EXPECT_EQ(permTableRelocated, 0);
  EXPECT_EQ(problems(), "");
  EXPECT_TRUE(signature() == built);
  releaseLoadedKernel();
  loadBlockGiven = nullptr;
  munmap(block, room);
}

TEST_F(ImageLoad, SnapshotsWithPolicyWriteNoPermSpaceAndReload) {
  std::string first = dir + "/first.im", second = dir + "/second.im";
  Signature built = build(everySpace, first);
  load(first);
  uint32_t permBytes = permSpace.dataTop - permSpace.dataStart;
  uint32_t written = 0;
  ASSERT_EQ(snapshotToFile(second.c_str(), loadDemote, &written), 0);
  // The running memory keeps its perm space.
  EXPECT_EQ(permSpace.dataTop - permSpace.dataStart, permBytes);
  EXPECT_EQ(problems(), "");
  releaseLoadedKernel();
  std::vector<uint8_t> file = readFile(second);
  ImageHeader h;
  memcpy(&h, file.data(), sizeof h);
  EXPECT_EQ(h.loadPolicy, loadDemote);
  EXPECT_EQ(h.permDataBytes, 0u);
  EXPECT_EQ(h.permTableBytes, 0u);
  EXPECT_EQ(h.oldDataStart, h.permDataStart);
  load(second);
  EXPECT_EQ(imageLoadPolicy, loadDemote);
  EXPECT_EQ(problems(), "");
  EXPECT_TRUE(signature() == built);
  releaseLoadedKernel();
  // The oldRt saved with the former perm objects names old objects now; a
  // normal load drops those entries instead of relocating them twice.
  load(second, {"normal"});
  EXPECT_EQ(problems(), "");
  EXPECT_TRUE(signature() == built);
  releaseLoadedKernel();
}

// Freed perm data lies in perm space; a demote load merges it into old
// space's free lists at the address it was loaded to.
TEST_F(ImageLoad, PermFreeListMovesWithPermSpace) {
  std::string path = dir + "/permfree.im";
  BuildDescription d;
  std::string error;
  ASSERT_TRUE(parseDescription(everySpace, d, error)) << error;
  ASSERT_TRUE(buildMemory(d, error)) << error;
  int freed = 0;
  for (uint32_t a = permSpace.highestHeader; a > permSpace.tableLowMark && freed < 2; a -= headerBytes)
    if (byteSize(hdr(a)) >= 4 && !hasPointers(hdr(a))) {
      recyclePermObj(hdr(a));
      freed++;
    }
  ASSERT_EQ(freed, 2);
  ASSERT_NE(permSpaceSegs.freeList, 0u);
  Signature built = signature();
  uint32_t freeWords = oldSpaceSegs.freeWords;
  ASSERT_TRUE(writeBuiltImage(d, path, error)) << error;
  releaseBootMemory();
  for (const char *policy : {"normal", "demote"}) {
    SCOPED_TRACE(policy);
    load(path, {policy});
    EXPECT_EQ(problems(), "");
    EXPECT_TRUE(signature() == built);
    if (std::string(policy) == "demote") EXPECT_GT(oldSpaceSegs.freeWords, freeWords);
    else EXPECT_NE(permSpaceSegs.freeList, 0u);
    releaseLoadedKernel();
  }
  // A policy byte that names no policy loads as normal: perm space keeps
  // its free chunks, old space's free lists get none of them.
  std::vector<uint8_t> data = readFile(path);
  data[offsetof(ImageHeader, loadPolicy)] = 7;
  writeFile(path, data);
  load(path);
  EXPECT_EQ(imageLoadPolicy, loadNormal);
  EXPECT_EQ(problems(), "");
  EXPECT_TRUE(signature() == built);
  EXPECT_NE(permSpaceSegs.freeList, 0u);
  EXPECT_EQ(oldSpaceSegs.freeWords, freeWords);
  releaseLoadedKernel();
}

TEST_F(ImageLoad, HeaderChecksumFollowsTheRule) {
  std::string path = dir + "/sum.im";
  build(noPerm, path);
  std::vector<uint8_t> file = readFile(path);
  uint32_t sum = 0;
  for (int k = 0; k < 0x1fc; k += 2) sum += file[k] + 65536u * file[k + 1];
  uint32_t stored = file[0x1fc] | file[0x1fd] << 8 | file[0x1fe] << 16 | (uint32_t)file[0x1ff] << 24;
  EXPECT_EQ(stored, sum);
  EXPECT_EQ(file[0x19b], 68);
  EXPECT_EQ(file[0x29], 4);
  EXPECT_EQ(file[0x2c], 1);
}

// A write that fails half-way leaves the previous image as it was, with its
// permission bits, and no file of the attempt behind.
TEST_F(ImageLoad, FailedSnapshotKeepsThePreviousImage) {
  std::string path = dir + "/keep.im";
  build(everySpace, path);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  std::vector<uint8_t> before = readFile(path);
  load(path);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  uint32_t written = 0;
  int error = snapshotToFile(path.c_str(), loadNormal, &written);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_NE(error, 0);
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(files(), std::vector<std::string>{"keep.im"});
  EXPECT_EQ(problems(), "");

  ASSERT_EQ(snapshotToFile(path.c_str(), loadNormal, &written), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  releaseLoadedKernel();
}

TEST(ImageDescription, RefusesWhatItCannotBuild) {
  struct Case {
    const char *text, *message;
  } cases[] = {
      {"space nowhere 10", "line 1: unknown space 'nowhere'"},
      {"\nobject large array 1 4", "line 2: large space holds byte objects only"},
      {"object old cube 1 1", "line 1: unknown kind 'cube'"},
      {"policy sideways", "line 1: expected: policy normal|promote|demote"},
      {"factor eden x", "line 1: expected: factor <name> <number>"},
      {"frobnicate", "line 1: unknown line 'frobnicate'"},
  };
  for (const Case &c : cases) {
    BuildDescription d;
    std::string error;
    EXPECT_FALSE(parseDescription(c.text, d, error)) << c.text;
    EXPECT_EQ(error, c.message);
  }
  const Case compileCases[] = {
      {"kernel k\n", "kernel and source lines need a start line"},
      {"start Main\n", "a start line needs kernel or source lines"},
      {"source a.st\nstart Main\nobject old array 1 1\n",
       "object and free lines describe the synthetic kernel; not with kernel or source lines"},
      {"kernel k\nstart\n", "line 2: expected: start <Class> [selector]"},
  };
  for (const Case &c : compileCases) {
    BuildDescription d;
    std::string error;
    EXPECT_FALSE(parseDescription(c.text, d, error)) << c.text;
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace

namespace {

// Sizes from the header's factors and the -m options, bounded below by what
// the image holds and the engine's minimums.
TEST(ImageSpaceSizes, FactorsOptionsAndBounds) {
  ImageHeader saved = imageLayout.header;
  ImageHeader &h = imageLayout.header;
  h = {};
  for (uint32_t ImageHeader::*f : {&ImageHeader::edenFactor, &ImageHeader::survivorFactor, &ImageHeader::largeFactor,
                                   &ImageHeader::stackFactor, &ImageHeader::codeFactor, &ImageHeader::fixedFactor})
    h.*f = 20000;
  SpaceSizes s;
  ASSERT_TRUE(imageSpaceSizes(&s));
  EXPECT_EQ(s.eden, 2 * defaultEdenBytes / 4);
  EXPECT_EQ(s.survivor, 2 * defaultSurvivorBytes / 4);
  EXPECT_EQ(s.code, 2 * defaultCodeBytes / 4);
  EXPECT_EQ(s.stack, 2 * defaultStackBytes / 4);
  EXPECT_EQ(s.warningThreshold, 1024u);

  // Options win; the engine's bounds hold.
  mOptionCompiledCodeCacheSize = 100;
  mOptionStackSpaceSize = 100;
  mOptionEdenSpaceSize = 40000;
  ASSERT_TRUE(imageSpaceSizes(&s));
  EXPECT_EQ(s.code, 25000u);
  EXPECT_EQ(s.stack, 3072u);
  EXPECT_EQ(s.eden, 10000u);
  mOptionCompiledCodeCacheSize = 0x40000000;
  ASSERT_TRUE(imageSpaceSizes(&s));
  EXPECT_EQ(s.code, 0x400000u);

  // What the image holds decides when it is more.
  h.pastBytes = 400000;
  h.largeDataBytes = 1000000;
  h.largeTableBytes = 2000;
  h.fixedDataBytes = 3000000;
  h.fixedTableBytes = 400;
  h.scavengeFactor = 7500;
  ASSERT_TRUE(imageSpaceSizes(&s));
  EXPECT_EQ(s.survivor, 100000u);
  EXPECT_EQ(s.large, (1000000u + 2000) / 4 + 5000);
  EXPECT_EQ(s.fixed, (3000000u + 400) / 4);
  EXPECT_EQ(s.warningThreshold, s.eden / 4);
  mOptionCompiledCodeCacheSize = mOptionStackSpaceSize = mOptionEdenSpaceSize = 0;
  h = saved;
}

}  // namespace

namespace {

// The primitives of a loaded kernel: the herald (303, 304), the default space
// sizes (307) and whether perm space stayed in place (407).
class LoadedPrimitives : public ImageLoad {};

TEST_F(LoadedPrimitives, HeraldSizesAndPermPlace) {
  std::string path = dir + "/prims.im";
  build(everySpace, path);
  load(path);
  Oop nil = nilOop();
  PrimOutcome herald = callPrimitive(303, nil);
  ASSERT_FALSE(herald.failed);
  EXPECT_EQ(std::string((char *)bytesOf(hdr(herald.value)), byteSize(hdr(herald.value))), "Loader Test");

  std::string longText(101, 'x');
  Oop tooLong = bootMakeString(sysOop(byteStringClassX), longText.c_str());
  EXPECT_TRUE(callPrimitive(304, nil, {tooLong}).failed);
  Oop text = bootMakeString(sysOop(byteStringClassX), std::string(100, 'h').c_str());
  EXPECT_FALSE(callPrimitive(304, nil, {text}).failed);
  EXPECT_EQ(std::string(viHeraldString), std::string(100, 'h'));

  PrimOutcome sizes = callPrimitive(307, nil);
  ASSERT_FALSE(sizes.failed);
  ASSERT_EQ(slotCount(hdr(sizes.value)), 7u);
  EXPECT_EQ(slotsOf(hdr(sizes.value))[0], smallIntegerOop(307200));
  EXPECT_EQ(slotsOf(hdr(sizes.value))[5], smallIntegerOop(1048576));
  EXPECT_EQ(callPrimitive(407, nil).value, falseOop());  // loaded elsewhere
  EXPECT_EQ(problems(), "");
  releaseLoadedKernel();
}

}  // namespace
