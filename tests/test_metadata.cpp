// The metadata carried from input to output: what each mode keeps of an
// EXIF block and an XMP packet, in both byte orders and from JPEG and PNG
// inputs; malformed structures dropped whole or tag by tag; the segments
// and chunks written, read back by the reader and, when it is installed,
// by exiftool; allocation failures.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "metadata_fixtures.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// --- A TIFF block builder --------------------------------------------------

struct Tag {
  // `type` is a TIFF field type code and `count` counts elements of that type, not bytes. The
  // count is written as given and not checked against `value`: six ASCII bytes are count 6, but
  // one RATIONAL is count 1 with eight bytes.
  uint16_t tag, type;
  uint32_t count;
  Bytes value;     // in the block's byte order
  // A non-negative `points` or `blob` wins over `value`, which is then left empty; `points` is
  // looked at first. The number is an index, turned into an offset by build(), so a fixture never
  // has to know where an IFD lands.
  int points = -1;  // a LONG holding the offset of IFD number `points`
  int blob = -1;    // a LONG holding the offset of blob number `blob`
};

// Lays out a TIFF block from a list of IFDs and remembers where things landed, so that a test can
// then break one chosen field of a valid block. Set `little` before making any value with shorts()
// or longs(): they encode at once, and changing the order later would leave those values in the
// old one.
struct Tiff {
  bool little = false;
  std::vector<std::vector<Tag>> ifds;  // ifds[0] is IFD0
  std::vector<int> next;               // the IFD each links to, or -1
  std::vector<Bytes> blobs;
  // Filled by build(): where each IFD and each entry landed.
  std::vector<size_t> ifd_at;
  // Indexed like `ifds`: entry_at[i][j] is the start of the twelve-byte entry j of IFD i. From
  // there the tag is at +0, the type at +2, the count at +4 and the value or offset at +8, which
  // is how the malformed cases below address their field.
  std::vector<std::vector<size_t>> entry_at;

  // Little-endian puts the low byte first: 0x0112 becomes 12 01 for II and 01 12 for MM. Bits
  // above the low sixteen are cut off by the casts.
  void put16(Bytes &b, uint32_t v) const {
    const uint8_t x[2] = {uint8_t(little ? v : v >> 8), uint8_t(little ? v >> 8 : v)};
    vt::put_bytes(b, x, 2);
  }
  // Built from two put16 calls, so the halves must swap along with the bytes: for II the low half
  // goes first, for MM the high half.
  void put32(Bytes &b, uint32_t v) const {
    put16(b, little ? v & 0xFFFF : v >> 16);
    put16(b, little ? v >> 16 : v & 0xFFFF);
  }
  // Overwrites four bytes in place and moves nothing, so recorded offsets stay valid afterwards.
  // `at + 4` must lie within `b`; there is no check.
  void set32(Bytes &b, size_t at, uint32_t v) const {
    Bytes x;
    put32(x, v);
    std::copy(x.begin(), x.end(), b.begin() + long(at));
  }
  void set16(Bytes &b, size_t at, uint32_t v) const {
    Bytes x;
    put16(x, v);
    std::copy(x.begin(), x.end(), b.begin() + long(at));
  }
  Bytes shorts(std::initializer_list<uint32_t> v) const {
    Bytes b;
    for (uint32_t x : v) put16(b, x);
    return b;
  }
  Bytes longs(std::initializer_list<uint32_t> v) const {
    Bytes b;
    for (uint32_t x : v) put32(b, x);
    return b;
  }
  // The terminating NUL is part of the value, as TIFF ASCII requires, and counts towards the
  // entry's `count`.
  static Bytes ascii(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
  }

  // Works in two passes, because an entry may point at an IFD or blob that comes later: the first
  // pass fixes the offsets, the second writes. Both must size things alike, or the offsets written
  // would miss their targets. Call it before using `ifd_at` or `entry_at`, and again after
  // changing the IFDs.
  Bytes build() {
    Bytes b;
    vt::put_str(b, little ? "II" : "MM");
    put16(b, 42);
    put32(b, 8);
    std::vector<size_t> value_at(ifds.size());
    // The header takes eight bytes, so IFD0 starts at 8. In the camera fixture it has six entries,
    // 2 + 72 + 4 = 78 bytes, then 6 + 12 + 14 bytes of values with their padding, which puts the
    // Exif IFD at 118.
    size_t pos = 8;
    ifd_at.assign(ifds.size(), 0);
    for (size_t i = 0; i < ifds.size(); ++i) {
      ifd_at[i] = pos;
      // An IFD is a two-byte count, twelve bytes for each entry and a four-byte link to the next
      // IFD. Its long values follow directly, each padded to an even length so that the next
      // offset stays even.
      pos += 2 + 12 * ifds[i].size() + 4;
      for (const Tag &t : ifds[i])
        if (t.value.size() > 4) pos += t.value.size() + (t.value.size() & 1);
    }
    // Blobs come after the last IFD and are not padded. In the camera fixture the IFDs end at 342,
    // so the four-byte thumbnail sits there and the block is 346 bytes long.
    std::vector<size_t> blob_at;
    for (const Bytes &blob : blobs) {
      blob_at.push_back(pos);
      pos += blob.size();
    }
    entry_at.assign(ifds.size(), {});
    for (size_t i = 0; i < ifds.size(); ++i) {
      b.resize(ifd_at[i]);
      Bytes data;
      // Offsets in a TIFF block count from its first byte, not from the IFD, so `data_at` is
      // absolute: the place just behind this IFD's link.
      size_t data_at = ifd_at[i] + 2 + 12 * ifds[i].size() + 4;
      put16(b, uint32_t(ifds[i].size()));
      for (const Tag &t : ifds[i]) {
        entry_at[i].push_back(b.size());
        put16(b, t.tag);
        put16(b, t.type);
        put32(b, t.count);
        if (t.points >= 0) {
          put32(b, uint32_t(ifd_at[size_t(t.points)]));
        } else if (t.blob >= 0) {
          put32(b, uint32_t(blob_at[size_t(t.blob)]));
        } else if (t.value.size() <= 4) {
          // A value of up to four bytes sits in the entry itself, at the left of the field with
          // zeros after it, in either byte order. The SHORT 6 is 00 06 00 00 for MM and 06 00 00
          // 00 for II; writing it as a LONG would be wrong for MM.
          Bytes v = t.value;
          v.resize(4, 0);
          vt::put_bytes(b, v.data(), 4);
        } else {
          put32(b, uint32_t(data_at + data.size()));
          vt::put_bytes(data, t.value.data(), t.value.size());
          if (data.size() & 1) data.push_back(0);
        }
      }
      // `next` may be shorter than `ifds`: an IFD without an element there, or with -1, ends its
      // chain with a zero link.
      put32(b, i < next.size() && next[i] >= 0 ? uint32_t(ifd_at[size_t(next[i])]) : 0);
      vt::put_bytes(b, data.data(), data.size());
    }
    for (const Bytes &blob : blobs) vt::put_bytes(b, blob.data(), blob.size());
    return b;
  }
};

// These number the IFDs of camera_tiff() in block order, so they index `ifds`, `ifd_at` and
// `entry_at`, and also name the IFD to read in TiffRead. Changing the order changes the layout of
// the fixture.
enum { kIfd0, kExif, kGps, kIfd1, kInterop };

// A camera's block: IFD0 with Make, Orientation 6, Artist, Copyright and
// the Exif and GPS pointers, linked to an IFD1 thumbnail; the Exif IFD with
// ExposureTime, DateTimeOriginal, a maker note and the Interop pointer; a
// GPS IFD; an Interop IFD.
Tiff camera_tiff(bool little) {
  Tiff t;
  // Must come before the tables below, whose shorts() and longs() calls encode in this order.
  t.little = little;
  t.ifds.resize(5);
  t.ifds[kIfd0] = {{0x010F, 2, 6, Tiff::ascii("Canon")},
                   {0x0112, 3, 1, t.shorts({6})},
                   {0x013B, 2, 11, Tiff::ascii("Ann Artist")},
                   {0x8298, 2, 14, Tiff::ascii("(c) Ann 2024")},
                   {0x8769, 4, 1, {}, kExif},
                   {0x8825, 4, 1, {}, kGps}};
  // The RATIONAL is a numerator and a denominator, 1/100 of a second. The maker note is opaque
  // filler: what matters is that tag 0x927C exists, so that its absence from the output means
  // something.
  t.ifds[kExif] = {{0x829A, 5, 1, t.longs({1, 100})},
                   {0x9003, 2, 20, Tiff::ascii("2024:01:02 03:04:05")},
                   {0x927C, 7, 16, Bytes(16, 0xAB)},
                   {0xA005, 4, 1, {}, kInterop}};
  t.ifds[kGps] = {{0x0000, 1, 4, {2, 3, 0, 0}},
                  {0x0001, 2, 2, Tiff::ascii("N")},
                  {0x0002, 5, 3, t.longs({51, 1, 30, 1, 0, 1})}};
  // Entry 0x0201 has -1 for `points` and 0 for `blob`, so it receives the offset of the first
  // blob; 0x0202 gives that blob's length, 4.
  t.ifds[kIfd1] = {{0x0103, 3, 1, t.shorts({6})},
                   {0x0201, 4, 1, {}, -1, 0},
                   {0x0202, 4, 1, t.longs({4})}};
  t.ifds[kInterop] = {{0x0001, 2, 4, Tiff::ascii("R98")}};
  // Just IFD0 links onwards, to IFD1. The Exif, GPS and Interop IFDs are reached through pointer
  // tags and not through this chain.
  t.next = {kIfd1, -1, -1, -1, -1};
  t.blobs = {{0xFF, 0xD8, 0xFF, 0xD9}};
  return t;
}

// Latitude is an attribute and longitude an element, so dropping GPS has to work on both forms of
// an XMP property. The escaped ampersand shows whether text is copied through unchanged or escaped
// a second time.
const char kPacket[] =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    xmlns:xmpRights=\"http://ns.adobe.com/xap/1.0/rights/\"\n"
    "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
    "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\"Test Tool\"\n"
    "    xmpRights:Marked=\"True\" tiff:Orientation=\"6\" exif:GPSLatitude=\"51,30.5N\">\n"
    "   <dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">(c) Ann &amp; Co</rdf:li></rdf:Alt>"
    "</dc:rights>\n"
    "   <dc:creator><rdf:Seq><rdf:li>Ann Artist</rdf:li></rdf:Seq></dc:creator>\n"
    "   <exif:GPSLongitude>0,7.5W</exif:GPSLongitude>\n"
    "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Harbour</rdf:li></rdf:Alt></dc:title>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";

// Only a container: start of image, a start-of-scan segment with ten zero bytes, and end of image.
// With no frame header or tables it cannot be decoded, so the tests that use it exercise the walk
// through segments, not a decoder.
Bytes bare_jpeg() {
  Bytes b = {0xFF, 0xD8};
  const Bytes sos = vt::jpeg_segment(0xDA, Bytes(10, 0));
  vt::put_bytes(b, sos.data(), sos.size());
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

// The signature, an IHDR and an IEND with no image data between them. The IHDR says one by one
// pixel, eight bits a channel, colour type 6 (RGBA), not interlaced.
Bytes bare_png() {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  vt::put_be32(ihdr, 1);
  vt::put_be32(ihdr, 1);
  for (uint8_t v : {8, 6, 0, 0, 0}) ihdr.push_back(v);
  for (const Bytes &c : {vt::png_chunk("IHDR", ihdr), vt::png_chunk("IEND", {})})
    vt::put_bytes(b, c.data(), c.size());
  return b;
}

// The identifier is 28 characters and a NUL, and the NUL belongs to it. The length 29 must be
// given, since a string built from the literal alone would stop before the NUL.
Bytes xmp_app1(const std::string &packet) {
  Bytes p;
  vt::put_str(p, std::string("http://ns.adobe.com/xap/1.0/\0", 29));
  vt::put_str(p, packet);
  return vt::jpeg_segment(0xE1, p);
}

// An empty block or packet leaves its segment out altogether, which lets a test feed EXIF or XMP
// alone. With both, EXIF comes first.
Bytes jpeg_with(const Bytes &tiff, const std::string &packet) {
  Bytes segs;
  if (!tiff.empty()) segs = vt::jpeg_segment(0xE1, vt::exif_payload(tiff));
  if (!packet.empty()) {
    const Bytes x = xmp_app1(packet);
    vt::put_bytes(segs, x.data(), x.size());
  }
  return vt::jpeg_insert(bare_jpeg(), segs);
}

// The data in front of the text is 22 bytes: the keyword with its NUL (18), the compression flag,
// the compression method (0, zlib), and a NUL each for the empty language tag and translated
// keyword. The round trip test relies on this number for the chunks the library writes.
Bytes itxt_xmp(const std::string &packet, bool compressed) {
  Bytes d;
  vt::put_str(d, std::string("XML:com.adobe.xmp\0", 18));
  d.push_back(compressed ? 1 : 0);
  d.push_back(0);
  d.push_back(0);  // language tag
  d.push_back(0);  // translated keyword
  const Bytes text(packet.begin(), packet.end());
  const Bytes body = compressed ? vt::zlib_deflate(text) : text;
  vt::put_bytes(d, body.data(), body.size());
  return vt::png_chunk("iTXt", d);
}

// Unlike jpeg_with(), this writes both chunks even when an argument is empty: an empty packet
// gives an iTXt chunk with no text. A chunk is not held to the 65535 bytes of a JPEG segment, so
// the large blocks and packets come in this way.
Bytes png_with(const Bytes &tiff, const std::string &packet, bool compressed = false) {
  Bytes chunks = vt::png_chunk("eXIf", tiff);
  const Bytes x = itxt_xmp(packet, compressed);
  vt::put_bytes(chunks, x.data(), x.size());
  return vt::png_insert(bare_png(), chunks);
}

// --- An independent reader of the results ----------------------------------

// The value bytes of `tag` in IFD0 (kIfd0), the Exif, GPS or Interop IFD of
// a TIFF block; `found` says whether it is there. Fails the test on a
// structure the library should never write.
struct TiffRead {
  // A reference, so the block must outlive the reader: bind exif_of()'s result to a variable first
  // instead of passing the temporary to the constructor.
  const Bytes &t;
  bool little;
  explicit TiffRead(const Bytes &b) : t(b), little(b.size() >= 2 && b[0] == 'I') {}
  // Reads past the end give 0 and do not crash, so a damaged block shows up as a failed
  // expectation. Since u32() is made of two such reads, it inherits this.
  uint32_t u16(size_t at) const {
    return at + 2 > t.size() ? 0 : little ? t[at] | t[at + 1] << 8 : t[at] << 8 | t[at + 1];
  }
  uint32_t u32(size_t at) const {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  }
  // Returns 0 when the IFD is not there, which cannot be a real offset because the header occupies
  // the first eight bytes. The Interop IFD hangs off the Exif IFD, so it is found in two steps.
  // Any other number, kIfd1 included, would be read as the GPS IFD.
  size_t ifd(int which) const {
    const size_t ifd0 = u32(4);
    if (which == kIfd0) return ifd0;
    if (which == kInterop) {
      const size_t exif = ifd(kExif);
      return exif ? pointer(exif, 0xA005) : 0;
    }
    return pointer(ifd0, which == kExif ? 0x8769 : 0x8825);
  }
  // Follows a pointer tag: looks up its value with entry() and puts the four bytes together in the
  // block's order. The tag must hold at least four bytes, as one LONG does.
  size_t pointer(size_t at, uint16_t tag) const {
    Bytes v;
    return entry(at, tag, &v) ? (little ? v[0] | v[1] << 8 | v[2] << 16 | uint32_t(v[3]) << 24
                                        : uint32_t(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3])
                              : 0;
  }
  // Scans the IFD at `at` for `tag` and copies its value bytes, still in the block's byte order.
  // The strict comparison with `last` fails on a repeated tag as well as on an unsorted one. The
  // scan stops at the tag it wants, so the order is checked up to there; looking for an absent tag
  // checks the whole table.
  bool entry(size_t at, uint16_t tag, Bytes *value) const {
    // Bytes per element, indexed by TIFF type: 3 (SHORT) is 2, 5 (RATIONAL) is 8, 12 (DOUBLE) is
    // 8. Type 0 does not exist, hence the range check before the table is used.
    static const int kSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    const uint32_t n = u16(at);
    EXPECT_LE(at + 2 + 12 * n + 4, t.size());
    uint32_t last = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const size_t e = at + 2 + 12 * i;
      EXPECT_TRUE(i == 0 || u16(e) > last) << "tags out of order";
      last = u16(e);
      if (u16(e) != tag) continue;
      const uint32_t type = u16(e + 2);
      EXPECT_TRUE(type >= 1 && type <= 12);
      if (type < 1 || type > 12) return false;
      const size_t bytes = size_t(u32(e + 4)) * kSize[type];
      // The same rule as in Tiff::build(): up to four bytes lie in the entry, more lie at the
      // offset it holds. Two SHORTs are inline; one RATIONAL is not.
      const size_t off = bytes <= 4 ? e + 8 : u32(e + 8);
      EXPECT_LE(off + bytes, t.size());
      if (off + bytes > t.size()) return false;
      value->assign(t.begin() + long(off), t.begin() + long(off + bytes));
      return true;
    }
    return false;
  }
  bool has(int which, uint16_t tag, Bytes *value = nullptr) const {
    Bytes v;
    const size_t at = ifd(which);
    const bool found = at && entry(at, tag, value ? value : &v);
    return found;
  }
  // A missing tag gives "", so comparing with "" checks for absence. The text ends at the first
  // NUL, or at the end of the value if it has none.
  std::string text(int which, uint16_t tag) const {
    Bytes v;
    if (!has(which, tag, &v)) return "";
    return std::string(v.begin(), std::find(v.begin(), v.end(), 0));
  }
  // The link lies right behind the entry table: with three entries it is 2 + 36 = 38 bytes into
  // the IFD.
  uint32_t ifd0_next() const { return u32(ifd(kIfd0) + 2 + 12 * u16(ifd(kIfd0))); }
};

std::string xmp_of(const kept_metadata &m) {
  return std::string(reinterpret_cast<const char *>(m.xmp), m.xmp_size);
}
Bytes exif_of(const kept_metadata &m) { return Bytes(m.exif, m.exif + m.exif_size); }
bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

// TearDown runs after the test body has returned, so the kept_metadata and profile objects
// declared there have been destroyed by then. A block still live at that point was dropped by the
// library or not freed by the test.
class Metadata : public ::testing::Test {
 protected:
  void SetUp() override { fail_alloc::reset(); }
  void TearDown() override { EXPECT_EQ(fail_alloc::live(), 0) << "leaked blocks"; }
};

// --- What each mode keeps ---------------------------------------------------

struct ModeCase {
  metadata_mode mode;
  const char *name;
  bool everything_else;  // Make, ExposureTime, Interop, Orientation, CreatorTool, dc:title
  bool gps;
};
const ModeCase kModes[] = {
    {metadata_mode::copyright, "copyright", false, false},
    {metadata_mode::all_but_location, "all-but-location", true, false},
    {metadata_mode::all, "all", true, true},
};

// Checks the kept metadata of the camera fixture against a mode's row.
void expect_mode(const kept_metadata &m, const ModeCase &c, bool little) {
  const Bytes exif = exif_of(m);
  ASSERT_GE(exif.size(), 8u);
  EXPECT_EQ(exif[0], little ? 'I' : 'M');
  const TiffRead r(exif);
  EXPECT_EQ(r.text(kIfd0, 0x013B), "Ann Artist");
  EXPECT_EQ(r.text(kIfd0, 0x8298), "(c) Ann 2024");
  EXPECT_EQ(r.text(kExif, 0x9003), "2024:01:02 03:04:05");
  EXPECT_EQ(r.text(kIfd0, 0x010F), c.everything_else ? "Canon" : "");
  EXPECT_EQ(r.has(kExif, 0x829A), c.everything_else);
  EXPECT_EQ(r.text(kInterop, 0x0001), c.everything_else ? "R98" : "");
  Bytes orientation;
  EXPECT_EQ(r.has(kIfd0, 0x0112, &orientation), c.everything_else);
  if (c.everything_else) {
    // Orientation is compared as raw bytes, because has() does not convert: the SHORT 1 is 01 00
    // for II and 00 01 for MM. The input says 6, so this also shows that the value was reset and
    // not just copied.
    EXPECT_EQ(orientation, (little ? Bytes{1, 0} : Bytes{0, 1}));
  }
  EXPECT_EQ(r.has(kGps, 0x0002), c.gps);
  EXPECT_FALSE(r.has(kExif, 0x927C)) << "the maker note is never carried";
  EXPECT_EQ(r.ifd0_next(), 0u) << "the thumbnail IFD is gone";

  const std::string x = xmp_of(m);
  EXPECT_TRUE(contains(x, "(c) Ann &amp; Co")) << x;
  EXPECT_TRUE(contains(x, "<rdf:li>Ann Artist</rdf:li>")) << x;
  EXPECT_TRUE(contains(x, "xmpRights:Marked=\"True\"")) << x;
  EXPECT_EQ(contains(x, "CreatorTool"), c.everything_else) << x;
  EXPECT_EQ(contains(x, "Harbour"), c.everything_else) << x;
  EXPECT_EQ(contains(x, "tiff:Orientation=\"1\""), c.everything_else) << x;
  EXPECT_FALSE(contains(x, "tiff:Orientation=\"6\"")) << x;
  EXPECT_EQ(contains(x, "GPSLatitude"), c.gps) << x;
  EXPECT_EQ(contains(x, "GPSLongitude"), c.gps) << x;
}

TEST_F(Metadata, EachModeKeepsItsSetFromJpegAndPngInBothByteOrders) {
  for (bool little : {false, true}) {
    Tiff t = camera_tiff(little);
    const Bytes tiff = t.build();
    // The four containers must lead to the same result, so one set of expectations serves them
    // all. The last has the JPEG style Exif prefix in front of the TIFF header inside eXIf, which
    // the reader has to skip.
    const std::vector<std::pair<const char *, Bytes>> inputs = {
        {"jpeg", jpeg_with(tiff, kPacket)},
        {"png", png_with(tiff, kPacket)},
        {"png, compressed XMP", png_with(tiff, kPacket, true)},
        {"png, eXIf with the Exif prefix", png_with(vt::exif_payload(tiff), kPacket)}};
    for (const auto &in : inputs) {
      for (const ModeCase &c : kModes) {
        SCOPED_TRACE(std::string(in.first) + ", " + c.name + (little ? ", II" : ", MM"));
        kept_metadata m;
        ASSERT_TRUE(read_kept_metadata(in.second.data(), in.second.size(), c.mode, &m));
        expect_mode(m, c, little);
      }
      kept_metadata none;
      // Mode none succeeds with null pointers: keeping nothing is not an error.
      ASSERT_TRUE(
          read_kept_metadata(in.second.data(), in.second.size(), metadata_mode::none, &none));
      EXPECT_EQ(none.exif, nullptr);
      EXPECT_EQ(none.xmp, nullptr);
    }
  }
}

// What is written reads back as the same metadata: the rebuilt block and the
// edited packet are fixed points of the reader, in both containers.
TEST_F(Metadata, OutputSegmentsAndChunksReadBackUnchanged) {
  for (bool little : {false, true}) {
    Tiff t = camera_tiff(little);
    const Bytes in = jpeg_with(t.build(), kPacket);
    for (const ModeCase &c : kModes) {
      SCOPED_TRACE(std::string(c.name) + (little ? ", II" : ", MM"));
      kept_metadata m;
      ASSERT_TRUE(read_kept_metadata(in.data(), in.size(), c.mode, &m));
      for (bool jpeg : {true, false}) {
        unsigned char *bytes = nullptr;
        size_t n = 0;
        ASSERT_TRUE(metadata_output_bytes(m, jpeg, &bytes, &n));
        ASSERT_NE(bytes, nullptr);
        const Bytes block(bytes, bytes + n);
        // The caller owns the returned buffer and frees it with VELLUM_FREE; it is copied first so
        // that the checks below do not depend on it.
        VELLUM_FREE(bytes);
        const Bytes file =
            jpeg ? vt::jpeg_insert(bare_jpeg(), block) : vt::png_insert(bare_png(), block);
        kept_metadata back;
        // Read back with mode all whatever mode made it, so that nothing is filtered this time and
        // any difference comes from writing or from rebuilding a second time.
        ASSERT_TRUE(read_kept_metadata(file.data(), file.size(), metadata_mode::all, &back));
        EXPECT_EQ(exif_of(back), exif_of(m));
        EXPECT_EQ(xmp_of(back), xmp_of(m));
        if (!jpeg) {  // the chunks' CRCs: a decoder that checks them must accept the file
          // Two chunks, each with twelve bytes of length, type and CRC, and the 22 bytes that
          // precede an uncompressed packet in iTXt. A chunk's CRC covers its type and data but not
          // its length, hence the start at byte 4; it is stored big-endian behind the data, at 8 +
          // exif_size.
          EXPECT_EQ(block.size(), 12 + m.exif_size + 12 + 22 + m.xmp_size);
          EXPECT_EQ(vt::crc32(block.data() + 4, 4 + m.exif_size),
                    uint32_t(block[8 + m.exif_size] << 24 | block[9 + m.exif_size] << 16 |
                             block[10 + m.exif_size] << 8 | block[11 + m.exif_size]));
        }
      }
    }
  }
  kept_metadata empty;
  // Starting from values that are neither null nor zero shows that the call sets both outputs
  // itself when there is nothing to write.
  unsigned char *bytes = reinterpret_cast<unsigned char *>(1);
  size_t n = 1;
  ASSERT_TRUE(metadata_output_bytes(empty, true, &bytes, &n));
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(n, 0u);
}

// --- Malformed EXIF ----------------------------------------------------------

// A change to the camera fixture's block, and what must come of it: nothing
// kept, or the rest kept without the broken Copyright entry.
struct ExifCase {
  const char *name;
  // Gets the built bytes to damage and the Tiff they came from, whose recorded offsets say where
  // to strike. The lambdas below capture nothing, so they convert to this plain function pointer.
  void (*spoil)(Tiff &t, Bytes &b);
  bool kept;  // the block survives, without Copyright
};

// Offset of the first entry with this tag, from the last build(). An unknown tag gives 0, which
// would make a case patch the header instead, so name tags that the fixture has.
size_t entry_of(const Tiff &t, int ifd, uint16_t tag) {
  for (size_t i = 0; i < t.ifds[size_t(ifd)].size(); ++i)
    if (t.ifds[size_t(ifd)][i].tag == tag) return t.entry_at[size_t(ifd)][i];
  return 0;
}

const ExifCase kExifCases[] = {
    {"IFD0 cut inside its entry table",
     [](Tiff &t, Bytes &b) { b.resize(t.ifd_at[kIfd0] + 2 + 12 * 3); }, false},
    {"IFD0 entry count past the end",
     [](Tiff &t, Bytes &b) { t.set16(b, t.ifd_at[kIfd0], 0xFFFF); }, false},
    {"IFD0 offset past the end", [](Tiff &t, Bytes &b) { t.set32(b, 4, 0xFFFFFFF0u); }, false},
    {"IFD0 offset inside the header", [](Tiff &t, Bytes &b) { t.set32(b, 4, 2); }, false},
    {"Exif pointer past the end",
     [](Tiff &t, Bytes &b) { t.set32(b, entry_of(t, kIfd0, 0x8769) + 8, uint32_t(b.size())); },
     false},
    {"Exif IFD is IFD0 (a loop)",
     [](Tiff &t, Bytes &b) { t.set32(b, entry_of(t, kIfd0, 0x8769) + 8, 8); }, false},
    {"Interop IFD is the Exif IFD (a loop)",
     [](Tiff &t, Bytes &b) {
       // The Exif IFD would then be its own child; a reader that follows pointers without
       // remembering where it has been would never finish.
       t.set32(b, entry_of(t, kExif, 0xA005) + 8, uint32_t(t.ifd_at[kExif]));
     },
     false},
    {"GPS IFD is the Exif IFD (a loop)",
     [](Tiff &t, Bytes &b) {
       // No cycle in the strict sense, but two pointers from IFD0 to one directory: the Exif IFD
       // would be read a second time as GPS.
       t.set32(b, entry_of(t, kIfd0, 0x8825) + 8, uint32_t(t.ifd_at[kExif]));
     },
     false},
    {"Copyright value offset past the end",
     [](Tiff &t, Bytes &b) { t.set32(b, entry_of(t, kIfd0, 0x8298) + 8, uint32_t(b.size() - 4)); },
     true},
    {"Copyright count huge",
     [](Tiff &t, Bytes &b) { t.set32(b, entry_of(t, kIfd0, 0x8298) + 4, 0xFFFFFFFFu); }, true},
    {"Copyright count whose byte size wraps 32 bits",  // 0x20000001 DOUBLEs: 8 bytes mod 2^32
     [](Tiff &t, Bytes &b) {
       // The type changes along with the count, because the product must wrap: type 12 has
       // eight-byte elements. A product kept in 32 bits would come out as 8, which fits behind the
       // value offset of 104 and would pass a bounds check.
       t.set16(b, entry_of(t, kIfd0, 0x8298) + 2, 12);
       t.set32(b, entry_of(t, kIfd0, 0x8298) + 4, 0x20000001u);
     },
     true},
    {"Copyright of an unknown type",
     [](Tiff &t, Bytes &b) { t.set16(b, entry_of(t, kIfd0, 0x8298) + 2, 99); }, true},
};

TEST_F(Metadata, MalformedExifIsDroppedWholeOrTagByTag) {
  for (bool little : {false, true}) {
    for (const ExifCase &c : kExifCases) {
      SCOPED_TRACE(std::string(c.name) + (little ? ", II" : ", MM"));
      Tiff t = camera_tiff(little);
      Bytes b = t.build();
      c.spoil(t, b);
      const Bytes file = jpeg_with(b, "");
      kept_metadata m;
      // Damaged EXIF is not a failure of the call: it returns true and leaves the block out. False
      // is what the allocation test expects when memory runs out.
      ASSERT_TRUE(read_kept_metadata(file.data(), file.size(), metadata_mode::all, &m));
      if (!c.kept) {
        EXPECT_EQ(m.exif, nullptr);
        continue;
      }
      const Bytes exif = exif_of(m);
      const TiffRead r(exif);
      EXPECT_EQ(r.text(kIfd0, 0x013B), "Ann Artist");
      EXPECT_FALSE(r.has(kIfd0, 0x8298));
      EXPECT_TRUE(r.has(kGps, 0x0002));
    }
  }
}

// The link from IFD0 to the thumbnail is never followed, so a loop there
// costs nothing; tags out of order come out sorted, the first of a repeated
// tag wins, and values that many tags share are not multiplied past the cap.
TEST_F(Metadata, ExifRebuildSortsDeduplicatesAndCapsSharedValues) {
  Tiff t = camera_tiff(true);
  t.next[kIfd0] = kIfd0;
  std::swap(t.ifds[kIfd0][0], t.ifds[kIfd0][3]);
  t.ifds[kIfd0].push_back({0x013B, 2, 6, Tiff::ascii("Other")});
  const Bytes file = jpeg_with(t.build(), "");
  kept_metadata m;
  ASSERT_TRUE(read_kept_metadata(file.data(), file.size(), metadata_mode::all, &m));
  const Bytes exif = exif_of(m);
  const TiffRead r(exif);  // checks the order of the tags
  EXPECT_EQ(r.text(kIfd0, 0x013B), "Ann Artist");
  EXPECT_EQ(r.text(kIfd0, 0x010F), "Canon");

  // 4000 entries all naming one 60000-byte value: 240 MB if copied each time.
  const Tiff be;  // big-endian writers
  Bytes spread;
  vt::put_str(spread, "MM");
  be.put16(spread, 42);
  be.put32(spread, 8);
  be.put16(spread, 4000);
  const uint32_t value_at = 8 + 2 + 12 * 4000 + 4;
  for (uint32_t i = 0; i < 4000; ++i) {
    be.put16(spread, 0x1000 + i);
    be.put16(spread, 1);
    be.put32(spread, 60000);
    be.put32(spread, value_at);
  }
  be.put32(spread, 0);
  spread.resize(value_at + 60000, 'x');
  // This has to be a PNG: the block is larger than a JPEG segment can hold.
  const Bytes png = png_with(spread, "");
  kept_metadata capped;
  ASSERT_TRUE(read_kept_metadata(png.data(), png.size(), metadata_mode::all, &capped));
  EXPECT_EQ(capped.exif, nullptr);
  // Ten of them fit, and every copy is whole.
  be.set16(spread, 8, 10);
  // With the count cut to ten, the link to the next IFD is read right behind the tenth entry, at
  // byte 130. The eleventh entry still begins there, and its tag and type would be taken for an
  // offset, so they are zeroed. The shared value stays where it was, and the other entries become
  // unused bytes.
  be.set32(spread, 8 + 2 + 12 * 10, 0);
  const Bytes fits = png_with(spread, "");
  ASSERT_TRUE(read_kept_metadata(fits.data(), fits.size(), metadata_mode::all, &capped));
  const Bytes copies = exif_of(capped);
  Bytes v;
  // 0x1009 is the last of the ten tags, so its value is whole just when the copies before it have
  // not used up the room.
  EXPECT_TRUE(TiffRead(copies).has(kIfd0, 0x1000 + 9, &v));
  EXPECT_EQ(v, Bytes(60000, 'x'));
}

// --- XMP ---------------------------------------------------------------------

std::string packet(const std::string &description_attrs, const std::string &body) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "rdf:about=\"\"" +
         description_attrs + ">" + body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}
// These strings must stay above kXmpCases: they are built at start-up in the order of definition,
// and the table copies them while it is being built.
const std::string kDc = " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
const std::string kExifNs = " xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"";
const std::string kRights = "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">R</rdf:li>"
                            "</rdf:Alt></dc:rights>";

// A packet and what each mode must make of it: the text expected, or ""
// when nothing is kept. Names are found by namespace, not by prefix.
struct XmpCase {
  const char *name;
  std::string in;
  metadata_mode mode;
  std::string out;  // compared whole for edits; for copyright, a part that must be there
  std::string absent = "";  // for copyright, a part that must not be there
};

const XmpCase kXmpCases[] = {
    {"GPS under another prefix is removed",
     packet(" xmlns:e=\"http://ns.adobe.com/exif/1.0/\" e:GPSAltitude=\"3/1\" e:ISO=\"100\"",
            "<e:GPSTimeStamp>x</e:GPSTimeStamp><e:Flash/>"),
     metadata_mode::all_but_location,
     packet(" xmlns:e=\"http://ns.adobe.com/exif/1.0/\" e:ISO=\"100\"", "<e:Flash/>")},
    {"a GPS-like name in another namespace stays",
     packet(" xmlns:my=\"urn:my\" my:GPSLatitude=\"1\"", ""), metadata_mode::all_but_location,
     packet(" xmlns:my=\"urn:my\" my:GPSLatitude=\"1\"", "")},
    {"the exif prefix bound to another namespace is not GPS",
     packet(" xmlns:exif=\"urn:not-exif\" exif:GPSLatitude=\"1\"", ""),
     metadata_mode::all_but_location,
     packet(" xmlns:exif=\"urn:not-exif\" exif:GPSLatitude=\"1\"", "")},
    {"GPS as a nested structure goes whole",
     packet(kExifNs, "<exif:GPSDestLatitude><rdf:Bag><rdf:li>1</rdf:li></rdf:Bag>"
                     "</exif:GPSDestLatitude><exif:GPSLatitude/>"),
     metadata_mode::all_but_location, packet(kExifNs, "")},
    {"GPS stays in all", packet(kExifNs + " exif:GPSLatitude='1'", ""), metadata_mode::all,
     packet(kExifNs + " exif:GPSLatitude='1'", "")},
    {"element Orientation becomes 1",
     packet(" xmlns:t=\"http://ns.adobe.com/tiff/1.0/\"", "<t:Orientation>8</t:Orientation>"),
     metadata_mode::all,
     packet(" xmlns:t=\"http://ns.adobe.com/tiff/1.0/\"", "<t:Orientation>1</t:Orientation>")},
    {"a default namespace, and GPS in it",
     packet(kExifNs, "<v xmlns=\"http://ns.adobe.com/exif/1.0/\"><GPSAltitude>1</GPSAltitude>"
                     "<n xmlns=\"\">2</n></v>"),
     metadata_mode::all_but_location,
     packet(kExifNs, "<v xmlns=\"http://ns.adobe.com/exif/1.0/\"><n xmlns=\"\">2</n></v>")},
    {"'>' in a value, comments, CDATA, references",
     packet(" xmlns:a=\"urn:a\" a:v='x > y &#x41;&#65;'", "<!-- c --><a:w><![CDATA[<&>]]></a:w>"),
     metadata_mode::all,
     packet(" xmlns:a=\"urn:a\" a:v='x > y &#x41;&#65;'", "<!-- c --><a:w><![CDATA[<&>]]></a:w>")},
    {"copyright from another dc prefix declared on the property",
     packet("", "<d:rights xmlns:d=\"http://purl.org/dc/elements/1.1/\">R</d:rights>"),
     metadata_mode::copyright,
     "<d:rights xmlns:d=\"http://purl.org/dc/elements/1.1/\">R</d:rights>"},
    {"copyright attribute under another prefix is renamed",
     packet(" xmlns:r=\"http://ns.adobe.com/xap/1.0/rights/\" r:WebStatement=\"http://a/?b&amp;c\"",
            ""),
     metadata_mode::copyright, "xmpRights:WebStatement=\"http://a/?b&amp;c\""},
    {"copyright keeps the first of a repeated property",
     packet(kDc, kRights + "<dc:rights>Second</dc:rights>"), metadata_mode::copyright, kRights,
     "Second"},
    {"copyright property naming an outer prefix the new packet lacks",
     packet(kDc + " xmlns:o=\"urn:o\"", kRights + "<dc:creator o:x=\"1\">A</dc:creator>"),
     metadata_mode::copyright, kRights, "o:x"},
    {"copyright finds nothing", packet(kDc, "<dc:title>T</dc:title>"), metadata_mode::copyright,
     ""},
    {"unclosed element", packet(kDc, "<dc:title>"), metadata_mode::all, ""},
    {"mismatched end tag", packet(kDc, "<dc:title></dc:rights>"), metadata_mode::all, ""},
    {"unbound prefix", packet("", "<zz:title/>"), metadata_mode::all, ""},
    {"document type (entities)",
     "<!DOCTYPE x [<!ENTITY e \"y\">]>" + packet(kDc, kRights), metadata_mode::all, ""},
    {"unknown entity", packet(kDc, "<dc:title>&e;</dc:title>"), metadata_mode::all, ""},
    {"'<' in an attribute value", packet(" xmlns:a=\"urn:a\" a:v=\"<\"", ""), metadata_mode::all,
     ""},
    {"attribute without white space before it", packet(" xmlns:a=\"urn:a\"a:v=\"1\"", ""),
     metadata_mode::all, ""},
    {"invalid UTF-8", packet(kDc, "<dc:title>\xC3\x28</dc:title>"), metadata_mode::all, ""},
    {"text outside the root", packet(kDc, "") + "junk", metadata_mode::all, ""},
    {"two roots", packet(kDc, "") + "<x/>", metadata_mode::all, ""},
    {"truncated", packet(kDc, kRights).substr(0, 150), metadata_mode::copyright, ""},
    {"nesting deeper than the cap",
     packet(" xmlns:a=\"urn:a\"", [] {
       // Well formed apart from its depth: the 200 end tags match, so the cap on nesting is the
       // reason for dropping it and not an unclosed element.
       std::string s;
       for (int i = 0; i < 200; ++i) s += "<a:n>";
       for (int i = 0; i < 200; ++i) s += "</a:n>";
       return s;
     }()),
     metadata_mode::all, ""},
};

TEST_F(Metadata, XmpEditsByNamespaceAndDropsWhatItCannotParse) {
  for (const XmpCase &c : kXmpCases) {
    SCOPED_TRACE(c.name);
    const Bytes file = jpeg_with({}, c.in);
    kept_metadata m;
    // As with EXIF, a packet that cannot be parsed is left out and the call still succeeds.
    ASSERT_TRUE(read_kept_metadata(file.data(), file.size(), c.mode, &m));
    const std::string x = xmp_of(m);
    if (c.out.empty())
      EXPECT_EQ(m.xmp, nullptr) << x;
    else if (c.mode == metadata_mode::copyright)
      EXPECT_TRUE(contains(x, c.out) && (c.absent.empty() || !contains(x, c.absent))) << x;
    else
      EXPECT_EQ(x, c.out);
  }
}

// A JPEG segment holds at most 65535 bytes: a packet too large for one is
// left out of a JPEG output, not of a PNG one.
TEST_F(Metadata, PacketTooLargeForAJpegSegmentGoesOnlyIntoPng) {
  // The segment's length field counts its own two bytes, which leaves 65533, and the identifier
  // takes 29: a packet of 65504 bytes just fits and 65505 is one too many.
  for (size_t pad : {size_t(65504), size_t(65505)}) {
    SCOPED_TRACE(pad);
    std::string p = packet(kDc, kRights);
    // Two short of `pad`, since the next line puts two characters in front. The result is exactly
    // `pad` bytes long, with white space on both sides of the root, and the size check below shows
    // that none of it was trimmed.
    p.resize(pad - 2, ' ');  // white space after the root, as a packet's padding is
    p = "\n " + p;
    const Bytes in = png_with(camera_tiff(false).build(), p);
    kept_metadata m;
    ASSERT_TRUE(read_kept_metadata(in.data(), in.size(), metadata_mode::all, &m));
    ASSERT_EQ(m.xmp_size, pad);
    for (bool jpeg : {true, false}) {
      unsigned char *bytes = nullptr;
      size_t n = 0;
      ASSERT_TRUE(metadata_output_bytes(m, jpeg, &bytes, &n));
      const Bytes file = jpeg ? vt::jpeg_insert(bare_jpeg(), Bytes(bytes, bytes + n))
                              : vt::png_insert(bare_png(), Bytes(bytes, bytes + n));
      VELLUM_FREE(bytes);
      kept_metadata back;
      ASSERT_TRUE(read_kept_metadata(file.data(), file.size(), metadata_mode::all, &back));
      // The EXIF block must come through in both containers: leaving out the packet must not take
      // the rest of the metadata with it.
      EXPECT_EQ(back.exif_size, m.exif_size);
      EXPECT_EQ(back.xmp_size, jpeg && pad > 65504 ? 0 : pad);
    }
  }
}

// Every allocation failing in turn: the reader and the writer report it,
// and nothing is left allocated.
TEST_F(Metadata, AllocationFailuresAreReportedAndLeakNothing) {
  // The compressed packet takes the reader through inflating as well, so failures on that path are
  // met too.
  const Bytes in = png_with(camera_tiff(true).build(), kPacket, true);
  for (const ModeCase &c : kModes) {
    SCOPED_TRACE(c.name);
    fail_alloc::reset();
    {
      // A clean run in its own scope, to learn how many allocations a read in this mode makes.
      // That number bounds the loop below, and it must not be 0, or the loop would not run and
      // would prove nothing.
      kept_metadata m;
      ASSERT_TRUE(read_kept_metadata(in.data(), in.size(), c.mode, &m));
    }
    const long calls = fail_alloc::calls();
    ASSERT_GT(calls, 0);
    for (long i = 1; i <= calls; ++i) {
      fail_alloc::reset();
      // Makes allocation number i fail. The object `m` is destroyed at the end of each turn, so
      // blocks obtained before the failure have to be released by then; TearDown would report them
      // otherwise.
      fail_alloc::fail_at(i);
      kept_metadata m;
      EXPECT_FALSE(read_kept_metadata(in.data(), in.size(), c.mode, &m)) << i;
    }
    fail_alloc::reset();
    kept_metadata m;
    ASSERT_TRUE(read_kept_metadata(in.data(), in.size(), c.mode, &m));
    // Armed after the read has succeeded, so that the failure lands in the writer. The output
    // pointer must stay null, so that a caller has nothing to free.
    fail_alloc::fail_at(1);
    unsigned char *bytes = nullptr;
    size_t n = 0;
    EXPECT_FALSE(metadata_output_bytes(m, false, &bytes, &n));
    EXPECT_EQ(bytes, nullptr);
  }
}

// --- Whole outputs, as exiftool reads them -----------------------------------

std::string run(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The encoder's JPEG and PNG outputs with a colour profile and the kept
// metadata spliced in after it: exiftool finds each mode's set, Orientation
// 1, no thumbnail and no maker note, and warns about nothing.
TEST_F(Metadata, EncodedOutputsAsExiftoolReadsThem) {
  if (system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
  vt::TempDir dir;
  vt::Image im(16, 8, 0x336699FF);
  // A view borrows the pixels of `im`, which must live until the last encode.
  rgba_image view = {im.width, im.height, im.px.data()};
  // A profile with one tag (a copyright text), which exiftool reads whole.
  Bytes icc = vt::icc_profile(600);
  // Goes in behind the 128-byte ICC header: a tag count of 1, then the tag's signature, offset and
  // size. 128 + 4 + 12 = 144 is where its data starts; the twelve bytes there are the type `text`,
  // four reserved zeros and the string, padded to four bytes.
  const uint8_t table[] = {0, 0, 0, 1, 'c', 'p', 'r', 't', 0, 0, 0, 144, 0, 0, 0, 12,
                           't', 'e', 'x', 't', 0, 0, 0, 0, 'a', 'b', 0, 0};
  std::copy(table, table + sizeof table, icc.begin() + 128);
  color_profile profile;
  // Allocated with VELLUM_MALLOC and handed over to `profile`; the test itself does not free it.
  profile.icc = static_cast<unsigned char *>(VELLUM_MALLOC(icc.size()));
  ASSERT_NE(profile.icc, nullptr);
  memcpy(profile.icc, icc.data(), icc.size());
  profile.icc_size = icc.size();
  for (bool little : {false, true}) {
    const Bytes in = jpeg_with(camera_tiff(little).build(), kPacket);
    for (const ModeCase &c : kModes) {
      kept_metadata m;
      ASSERT_TRUE(read_kept_metadata(in.data(), in.size(), c.mode, &m));
      for (int format : {FMT_JPEG, FMT_PNG}) {
        const std::string path = dir / (format == FMT_JPEG ? "out.jpg" : "out.png");
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        write_sink sink = {f, 0, nullptr};
        encode_options with;
        with.metadata = &m;
        ASSERT_EQ(encode_image(&sink, &view, format, &profile, &with), 1);
        // Must be closed before exiftool runs, or bytes still in the stream's buffer would be
        // missing from the file. The next mode opens the same name again and overwrites it.
        fclose(f);
        // -a lists repeated tags too, so a second copy cannot hide behind the first; -G1 names the
        // exact IFD or XMP namespace, which the checks depend on; -n prints numbers in place of
        // words, so Orientation reads as 1.
        const std::string json = run("exiftool -j -a -G1 -n '" + path + "'");
        SCOPED_TRACE(std::string(c.name) + (little ? ", II, " : ", MM, ") + path + "\n" + json);
        auto has = [&](const std::string &s) { return contains(json, s); };
        EXPECT_TRUE(has("\"IFD0:Artist\": \"Ann Artist\""));
        EXPECT_TRUE(has("\"IFD0:Copyright\": \"(c) Ann 2024\""));
        EXPECT_TRUE(has("\"ExifIFD:DateTimeOriginal\": \"2024:01:02 03:04:05\""));
        // The comma ends the number, so that a value such as 10 does not pass for 1.
        EXPECT_EQ(has("\"IFD0:Orientation\": 1,"), c.everything_else);
        EXPECT_FALSE(has("\"IFD0:Orientation\": 6"));
        EXPECT_EQ(has("\"IFD0:Make\": \"Canon\""), c.everything_else);
        EXPECT_EQ(has("\"InteropIFD:InteropIndex\": \"R98\""), c.everything_else);
        EXPECT_EQ(has("\"GPS:GPSLatitude\""), c.gps);
        EXPECT_FALSE(has("MakerNote"));
        EXPECT_FALSE(has("\"IFD1:"));
        // Here the ampersand is plain: exiftool resolves the XML reference, so a packet escaped
        // twice would show up as different text.
        EXPECT_TRUE(has("\"XMP-dc:Rights\": \"(c) Ann & Co\""));
        EXPECT_TRUE(has("\"XMP-dc:Creator\": \"Ann Artist\""));
        EXPECT_TRUE(has("\"XMP-xmpRights:Marked\""));
        EXPECT_EQ(has("\"XMP-tiff:Orientation\": 1,"), c.everything_else);
        EXPECT_EQ(has("\"XMP-exif:GPSLatitude\""), c.gps);
        EXPECT_EQ(has("\"XMP-exif:GPSLongitude\""), c.gps);
        EXPECT_TRUE(has("\"ICC-header:ColorSpaceData\": \"RGB \""));
        // exiftool reports a damaged structure as a tag of its own in the JSON, so looking for the
        // word covers problems that none of the lines above would notice.
        EXPECT_FALSE(has("Warning"));
        EXPECT_FALSE(has("Error"));
      }
    }
  }
}

// A file exiftool itself wrote (one rdf:Description per namespace, the
// properties as elements, a real IFD1 thumbnail): each mode's set survives
// a whole encode as exiftool reads it.
TEST_F(Metadata, ExiftoolWrittenInputKeepsEachModesSet) {
  if (system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
  vt::TempDir dir;
  vt::Image im(16, 8, 0x336699FF);
  rgba_image view = {im.width, im.height, im.px.data()};
  // The lambda returns nothing, as ASSERT_NE needs; if the file cannot be opened it returns early
  // and the test goes on. A null `m` encodes without metadata, for the two source files.
  auto encode = [&](const std::string &path, int format, const kept_metadata *m) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    write_sink sink = {f, 0, nullptr};
    encode_options with;
    with.metadata = m;
    EXPECT_EQ(encode_image(&sink, &view, format, nullptr, &with), 1);
    fclose(f);
  };
  const std::string in = dir / "in.jpg", thumb = dir / "thumb.jpg";
  encode(in, FMT_JPEG, nullptr);
  encode(thumb, FMT_JPEG, nullptr);
  // `#=` writes the number itself, where plain `=` would expect the printed form such as a
  // rotation in words. `<=` takes the value from a file, which is how the small JPEG becomes the
  // thumbnail. The input is changed in place, so it must be read after this.
  run("exiftool -q -overwrite_original -Make=Canon -Artist='Ann Artist' -Copyright='(c) Ann' "
      "-DateTimeOriginal='2024:01:02 03:04:05' -Orientation#=6 -GPSLatitude=51.5 "
      "-GPSLatitudeRef=N -XMP-dc:Rights='(c) Ann & Co' -XMP-dc:Creator='Ann Artist' "
      "-XMP-xmpRights:UsageTerms='No reuse' -XMP-exif:GPSLatitude=51.5 -XMP-tiff:Orientation#=6 "
      "'-ThumbnailImage<=" + thumb + "' '" + in + "'");
  const Bytes input = vt::read_bytes(in);
  // Makes sure that the input really has a thumbnail; without it, finding no IFD1 in the outputs
  // would say nothing.
  ASSERT_TRUE(contains(run("exiftool -j -G1 '" + in + "'"), "\"IFD1:ThumbnailImage\""));
  for (const ModeCase &c : kModes) {
    kept_metadata m;
    ASSERT_TRUE(read_kept_metadata(input.data(), input.size(), c.mode, &m));
    for (int format : {FMT_JPEG, FMT_PNG}) {
      const std::string path = dir / (format == FMT_JPEG ? "out.jpg" : "out.png");
      encode(path, format, &m);
      const std::string json = run("exiftool -j -a -G1 -n '" + path + "'");
      SCOPED_TRACE(std::string(c.name) + ", " + path + "\n" + json);
      auto has = [&](const std::string &s) { return contains(json, s); };
      EXPECT_TRUE(has("\"IFD0:Artist\": \"Ann Artist\""));
      EXPECT_TRUE(has("\"IFD0:Copyright\": \"(c) Ann\""));
      EXPECT_TRUE(has("\"ExifIFD:DateTimeOriginal\": \"2024:01:02 03:04:05\""));
      EXPECT_EQ(has("\"IFD0:Make\": \"Canon\""), c.everything_else);
      EXPECT_EQ(has("\"IFD0:Orientation\": 1,"), c.everything_else);
      EXPECT_EQ(has("\"GPS:GPSLatitude\""), c.gps);
      EXPECT_FALSE(has("\"IFD1:"));
      EXPECT_TRUE(has("\"XMP-dc:Rights\": \"(c) Ann & Co\""));
      EXPECT_TRUE(has("\"XMP-dc:Creator\": \"Ann Artist\""));
      EXPECT_TRUE(has("\"XMP-xmpRights:UsageTerms\": \"No reuse\""));
      EXPECT_EQ(has("\"XMP-tiff:Orientation\": 1,"), c.everything_else);
      EXPECT_EQ(has("\"XMP-exif:GPSLatitude\""), c.gps);
      EXPECT_FALSE(has("Warning"));
    }
  }
}

}  // namespace
