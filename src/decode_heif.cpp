#include "decode_heif.h"

#include <algorithm>
#include <cstring>

#if VELLUM_HAVE_LIBHEIF
#include <libheif/heif.h>

#include <mutex>

#include "lazy_lib.h"
#endif

namespace vellum {
namespace {

const char *const kClaimTooLarge = "header claims more pixels than the file holds";

// What a HEVC-coded file's bytes can hold. x265 (through heif-enc) codes a
// flat grey 8192x8192 image at quality 0 in 15645 bytes, about 4300 pixels
// a byte once the boxes are paid for; the ceiling leaves that a margin of
// 1.4. The boxes every file needs (file type, item information and
// location, the decoder configuration with its parameter sets) take more
// than kBoxBytes, and code no pixels.
constexpr uint64_t kPixelsPerByte = 6144;
constexpr uint64_t kBoxBytes = 256;
// Claims of at most this many pixels (a 1 MiB RGBA image) are left to the
// decoder, as for the other formats.
constexpr uint64_t kSmallClaimPixels = uint64_t(1) << 18;
// libheif's own default bound on each side.
constexpr int kLibheifMaxSide = 32768;

}  // namespace

uint64_t heif_max_pixels(size_t size) {
  const uint64_t coded = size > kBoxBytes ? uint64_t(size) - kBoxBytes : 0;
  return std::max(kSmallClaimPixels, coded * kPixelsPerByte);
}

#if !VELLUM_HAVE_LIBHEIF

int decode_heif(const unsigned char *, size_t, rgba_image *, container_meta *, const char **why) {
  *why = "this build cannot read HEIF";
  return 0;
}

int heif_rows_reader_open(const unsigned char *, size_t, row_reader *, container_meta *) {
  return -1;
}

#else

namespace {

const char *const kNoMemory = "out of memory";
const char *const kBadFile = "invalid or truncated HEIF file";

// --- Sizes the boxes and parameter sets hide ---------------------------------
//
// libheif checks only the ispe box against its limits; the picture size in
// the HEVC parameter sets and the output size of a grid or overlay are
// allocated as they stand. Before decoding, the boxes are walked here and
// every size that decoding the primary item (its tiles, its auxiliary
// images) would allocate is held to the same bound. Each pass is linear in
// the file; items are looked up in sorted tables.

const char *const kBadHevc = "corrupt HEVC parameters";

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// A coded size may exceed ispe by the padding to whole coding blocks.
constexpr uint64_t kCodedSlack = 64;
// Derived items (grid, overlay, identity) visited per file, and how deep.
constexpr int kMaxDerived = 16;
constexpr int kMaxDepth = 4;

struct span {
  const unsigned char *p = nullptr;
  size_t n = 0;
};

uint64_t be(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Reads big-endian fields from a span; a read past the end sets `bad`.
struct reader {
  span s;
  size_t at = 0;
  bool bad = false;
  uint64_t u(int bytes) {
    if (bad || s.n - at < size_t(bytes)) return bad = true, 0;
    const uint64_t v = be(s.p + at, bytes);
    at += size_t(bytes);
    return v;
  }
  void skip(size_t bytes) {
    if (bad || s.n - at < bytes) bad = true;
    else at += bytes;
  }
  size_t left() const { return bad ? 0 : s.n - at; }
};

// The next box of `rest`: its type and body. False at the end or on a box
// longer than what holds it.
bool next_box(span *rest, uint32_t *type, span *body) {
  if (rest->n < 8) return false;
  uint64_t size = be(rest->p, 4);
  size_t head = 8;
  if (size == 1) {
    if (rest->n < 16) return false;
    size = be(rest->p + 8, 8);
    head = 16;
  } else if (size == 0) {
    size = rest->n;
  }
  if (size < head || size > rest->n) return false;
  *type = uint32_t(be(rest->p + 4, 4));
  body->p = rest->p + head;
  body->n = size_t(size) - head;
  rest->p += size;
  rest->n -= size_t(size);
  return true;
}

// A table of T in one of our heap blocks.
template <class T>
struct table {
  T *p = nullptr;
  size_t n = 0, cap = 0;
  ~table() { VELLUM_FREE(p); }
  bool reserve(size_t c) {
    cap = c;
    p = static_cast<T *>(VELLUM_MALLOC(std::max<size_t>(1, c) * sizeof(T)));
    return p != nullptr;
  }
  bool push(const T &v) {
    if (n == cap) return false;
    p[n++] = v;
    return true;
  }
};

// HEVC bits with the emulation-prevention bytes (00 00 03) taken out.
struct bits {
  const unsigned char *p;
  size_t n, at = 0;
  int zeros = 0, left = 0;
  unsigned cur = 0;
  bool bad = false;
  int bit() {
    if (left == 0) {
      if (at < n && zeros >= 2 && p[at] == 3) ++at, zeros = 0;
      if (at >= n) return bad = true, 0;
      cur = p[at++];
      zeros = cur == 0 ? zeros + 1 : 0;
      left = 8;
    }
    return int(cur >> --left) & 1;
  }
  uint32_t u(int count) {
    uint32_t v = 0;
    while (count-- > 0) v = v << 1 | uint32_t(bit());
    return v;
  }
  uint64_t ue() {
    int lead = 0;
    while (!bad && bit() == 0)
      if (++lead > 31) return bad = true, 0;
    return (uint64_t(1) << lead) - 1 + u(lead);
  }
};

// The picture size of a sequence parameter set NAL unit (with its two-byte
// header). False when it cannot be read.
bool sps_size(const unsigned char *nal, size_t n, uint64_t *w, uint64_t *h) {
  if (n < 2) return false;
  bits b{nal + 2, n - 2};
  b.u(4);  // video parameter set id
  const int sub_layers = int(b.u(3));
  b.u(1);
  if (sub_layers > 6) return false;
  b.u(32);  // general profile: 88 bits, then the level
  b.u(32);
  b.u(24);
  b.u(8);
  bool profile[8] = {}, level[8] = {};
  for (int i = 0; i < sub_layers; ++i) profile[i] = b.u(1), level[i] = b.u(1);
  if (sub_layers > 0)
    for (int i = sub_layers; i < 8; ++i) b.u(2);
  for (int i = 0; i < sub_layers; ++i) {
    if (profile[i]) {
      b.u(32);
      b.u(32);
      b.u(24);
    }
    if (level[i]) b.u(8);
  }
  b.ue();  // sequence parameter set id
  const uint64_t chroma = b.ue();
  if (chroma > 3) return false;
  if (chroma == 3) b.u(1);
  *w = b.ue();
  *h = b.ue();
  return !b.bad && *w > 0 && *h > 0;
}

constexpr int kNalSps = 33;
int nal_type(const unsigned char *nal) { return (nal[0] >> 1) & 0x3f; }

// A property of ipco: the largest coded size of an hvcC's parameter sets,
// or an ispe's size.
struct property {
  uint32_t type = 0;
  uint64_t w = 0, h = 0;
};

// Reads an hvcC: every SPS must parse and fit. Returns the reason to refuse.
const char *read_hvcc(span body, uint64_t max_pixels, property *prop) {
  reader r{body};
  r.skip(22);
  const int arrays = int(r.u(1));
  int sps = 0;
  for (int a = 0; a < arrays && !r.bad; ++a) {
    r.u(1);
    const size_t count = size_t(r.u(2));
    for (size_t i = 0; i < count && !r.bad; ++i) {
      const size_t len = size_t(r.u(2));
      const unsigned char *nal = r.s.p + r.at;
      r.skip(len);
      if (r.bad || len < 2 || nal_type(nal) != kNalSps) continue;
      uint64_t w = 0, h = 0;
      if (!sps_size(nal, len, &w, &h)) return kBadHevc;
      if (w * h > max_pixels) return kClaimTooLarge;
      prop->w = std::max(prop->w, w);
      prop->h = std::max(prop->h, h);
      ++sps;
    }
  }
  if (r.bad || sps == 0) return kBadHevc;
  return nullptr;
}

struct item_type {
  uint32_t id, type;
  int state;        // 0 not seen yet, 1 being checked, 2 checked
  uint64_t pixels;  // when checked
};
struct item_props {
  uint32_t id, seq, hvcc, ispe;  // property indices from 1, 0 for none
};
struct item_loc {
  uint32_t id, seq;
  size_t at;  // of the entry in iloc
};
struct item_ref {
  uint32_t id, seq;  // dimg: the derived item; auxl: the item it belongs to
  uint32_t aux;      // auxl: the auxiliary item
  size_t at;         // dimg: of the reference box in iref
};

template <class T>
void sort_by_key(table<T> *t) {
  std::sort(t->p, t->p + t->n, [](const T &a, const T &b) {
    return a.id != b.id ? a.id < b.id : a.seq < b.seq;
  });
}
template <class T>
const T *first_of(const table<T> &t, uint32_t id) {
  const T *e =
      std::lower_bound(t.p, t.p + t.n, id, [](const T &a, uint32_t v) { return a.id < v; });
  return e != t.p + t.n && e->id == id ? e : nullptr;
}

struct file_boxes {
  span file, pitm, iinf, iloc, ipco, ipma, iref, idat;
  bool has_meta = false;
};

// The boxes of meta (the first of each kind, as libheif takes them).
// False when a box runs past what holds it.
bool find_boxes(const unsigned char *data, size_t size, file_boxes *f) {
  f->file = {data, size};
  span rest{data, size}, body;
  uint32_t type = 0;
  // At the top level the last box may run short (libheif reads it so).
  while (rest.n >= 8) {
    if (!next_box(&rest, &type, &body)) {
      if (be(rest.p + 4, 4) == fourcc("meta")) return false;
      break;
    }
    if (type != fourcc("meta")) continue;
    if (body.n < 4) return false;
    f->has_meta = true;
    span inner{body.p + 4, body.n - 4}, b;
    while (inner.n > 0) {
      if (!next_box(&inner, &type, &b)) return false;
      span *slot = type == fourcc("pitm")   ? &f->pitm
                   : type == fourcc("iinf") ? &f->iinf
                   : type == fourcc("iloc") ? &f->iloc
                   : type == fourcc("iref") ? &f->iref
                   : type == fourcc("idat") ? &f->idat
                   : nullptr;
      if (slot && !slot->p) *slot = b;
      if (type != fourcc("iprp")) continue;
      span props = b, c;
      while (props.n > 0) {
        if (!next_box(&props, &type, &c)) return false;
        if (type == fourcc("ipco") && !f->ipco.p) f->ipco = c;
        if (type == fourcc("ipma") && !f->ipma.p) f->ipma = c;
      }
    }
    break;
  }
  return true;
}

// Everything the check needs from the boxes, in sorted tables.
struct item_tables {
  file_boxes f;
  uint64_t max_pixels = 0;
  table<property> props;
  table<item_type> types;
  table<item_props> assoc;
  table<item_loc> locs;
  table<item_ref> dimg, auxl;
  int iloc_version = 0, offset_size = 0, length_size = 0, base_size = 0, index_size = 0;
  int derived = 0;
  size_t nal_budget = 0;
};

const char *read_tables(item_tables *t) {
  // ipco: each property by its index.
  if (!t->props.reserve(t->f.ipco.n / 8 + 1)) return kNoMemory;
  span rest = t->f.ipco, body;
  uint32_t type = 0;
  while (rest.n > 0) {
    if (!next_box(&rest, &type, &body)) return kBadFile;
    property p;
    p.type = type;
    if (type == fourcc("hvcC")) {
      if (const char *why = read_hvcc(body, t->max_pixels, &p)) return why;
    } else if (type == fourcc("ispe")) {
      if (body.n < 12) return kBadFile;
      p.w = be(body.p + 4, 4);
      p.h = be(body.p + 8, 4);
    }
    t->props.push(p);
  }
  // iinf: the type of each item.
  if (t->f.iinf.p) {
    reader r{t->f.iinf};
    const int version = int(r.u(1));
    r.skip(3 + (version == 0 ? 2 : 4));
    if (r.bad) return kBadFile;
    if (!t->types.reserve(r.left() / 20 + 1)) return kNoMemory;
    span infe{t->f.iinf.p + r.at, r.left()};
    while (infe.n > 0) {
      if (!next_box(&infe, &type, &body)) return kBadFile;
      if (type != fourcc("infe") || body.n < 4 || body.p[0] < 2) continue;
      reader e{body, 4};
      const uint32_t id = uint32_t(e.u(body.p[0] == 2 ? 2 : 4));
      e.skip(2);
      const uint32_t item = uint32_t(e.u(4));
      if (!e.bad) t->types.push({id, item, 0, 0});
    }
    std::sort(t->types.p, t->types.p + t->types.n,
              [](const item_type &a, const item_type &b) { return a.id < b.id; });
  }
  // ipma: the first hvcC and ispe of each item.
  if (t->f.ipma.p) {
    reader r{t->f.ipma};
    const int version = int(r.u(1));
    const bool wide = (r.u(3) & 1) != 0;
    const uint64_t count = r.u(4);
    if (r.bad) return kBadFile;
    if (!t->assoc.reserve(std::min<uint64_t>(count, r.left() / 3 + 1))) return kNoMemory;
    for (uint64_t i = 0; i < count && r.left() > 0; ++i) {
      item_props e{uint32_t(r.u(version < 1 ? 2 : 4)), uint32_t(i), 0, 0};
      const int n = int(r.u(1));
      for (int k = 0; k < n; ++k) {
        const uint32_t index = uint32_t(r.u(wide ? 2 : 1)) & (wide ? 0x7fff : 0x7f);
        if (index == 0 || index > t->props.n) continue;
        const uint32_t kind = t->props.p[index - 1].type;
        if (kind == fourcc("hvcC") && !e.hvcc) e.hvcc = index;
        if (kind == fourcc("ispe") && !e.ispe) e.ispe = index;
      }
      if (r.bad || !t->assoc.push(e)) return kBadFile;
    }
    sort_by_key(&t->assoc);
  }
  // iloc: where each item's entry starts.
  if (t->f.iloc.p) {
    reader r{t->f.iloc};
    t->iloc_version = int(r.u(1));
    r.skip(3);
    const int sizes = int(r.u(2));
    t->offset_size = sizes >> 12, t->length_size = sizes >> 8 & 15, t->base_size = sizes >> 4 & 15;
    t->index_size = t->iloc_version >= 1 ? sizes & 15 : 0;
    for (int s : {t->offset_size, t->length_size, t->base_size, t->index_size})
      if (s != 0 && s != 4 && s != 8) return kBadFile;
    const uint64_t count = r.u(t->iloc_version < 2 ? 2 : 4);
    if (r.bad) return kBadFile;
    if (!t->locs.reserve(std::min<uint64_t>(count, r.left() / 6 + 1))) return kNoMemory;
    const size_t extent = size_t(t->index_size + t->offset_size + t->length_size);
    for (uint64_t i = 0; i < count; ++i) {
      const size_t at = r.at;
      const uint32_t id = uint32_t(r.u(t->iloc_version < 2 ? 2 : 4));
      r.skip((t->iloc_version >= 1 ? 2 : 0) + 2 + size_t(t->base_size));
      const size_t extents = size_t(r.u(2));
      if (extent > 0 && extents > r.left() / extent) return kBadFile;
      r.skip(extents * extent);
      if (r.bad || !t->locs.push({id, uint32_t(i), at})) return kBadFile;
    }
    sort_by_key(&t->locs);
  }
  // iref: dimg by the derived item, auxl by the item it belongs to.
  if (t->f.iref.p) {
    reader r{t->f.iref};
    const int id_size = r.u(1) == 0 ? 2 : 4;
    r.skip(3);
    if (r.bad) return kBadFile;
    if (!t->dimg.reserve(r.left() / 12 + 1) || !t->auxl.reserve(r.left() / 2 + 1))
      return kNoMemory;
    span refs{t->f.iref.p + 4, t->f.iref.n - 4};
    uint32_t seq = 0;
    while (refs.n > 0) {
      if (!next_box(&refs, &type, &body)) return kBadFile;
      // libheif reads what there is of a short list.
      reader e{body};
      const uint32_t from = uint32_t(e.u(id_size));
      const size_t count = std::min(size_t(e.u(2)), e.left() / size_t(id_size));
      if (e.bad) continue;
      const size_t at = size_t(body.p - t->f.iref.p);
      if (type == fourcc("dimg")) t->dimg.push({from, seq++, 0, at});
      if (type == fourcc("auxl"))
        for (size_t k = 0; k < count; ++k) t->auxl.push({uint32_t(e.u(id_size)), seq++, from, at});
    }
    sort_by_key(&t->dimg);
    sort_by_key(&t->auxl);
  }
  return nullptr;
}

// An item's bytes as libheif gathers them: its extents in order, in the
// file or in idat.
struct item_data {
  span src, cur;
  reader ext;
  size_t extents = 0;
  uint64_t base = 0;
  const item_tables *t = nullptr;
  bool bad = false;

  bool open(const item_tables &tables, uint32_t id) {
    t = &tables;
    const item_loc *loc = first_of(t->locs, id);
    if (!loc) return false;
    ext = reader{t->f.iloc, loc->at};
    ext.u(t->iloc_version < 2 ? 2 : 4);
    const uint64_t method = t->iloc_version >= 1 ? ext.u(2) & 15 : 0;
    ext.u(2);
    base = ext.u(t->base_size);
    extents = size_t(ext.u(2));
    if (ext.bad || method > 1 || (method == 1 && !t->f.idat.p)) return false;
    src = method == 0 ? t->f.file : t->f.idat;
    return true;
  }
  bool next_extent() {
    if (extents == 0) return false;
    --extents;
    ext.u(t->index_size);
    const uint64_t off = ext.u(t->offset_size), len = ext.u(t->length_size);
    if (ext.bad || base > src.n || off > src.n - base) return bad = true, false;
    const size_t start = size_t(base + off);
    if (len > src.n - start) return bad = true, false;
    cur = {src.p + start, len == 0 ? src.n - start : size_t(len)};
    return true;
  }
  // Copies up to n bytes on; returns how many there were.
  size_t read(unsigned char *out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (cur.n == 0 && !next_extent()) break;
      const size_t k = std::min(n - got, cur.n);
      if (out) memcpy(out + got, cur.p, k);
      cur.p += k, cur.n -= k, got += k;
    }
    return got;
  }
};

// The output size a grid or overlay item declares.
bool derived_size(const item_tables &t, uint32_t id, uint32_t type, uint64_t *w, uint64_t *h) {
  item_data d;
  unsigned char b[20];
  if (!d.open(t, id)) return false;
  const size_t got = d.read(b, sizeof b);
  if (d.bad || got < 2) return false;
  const int field = b[1] & 1 ? 4 : 2;
  const size_t at = type == fourcc("grid") ? 4 : 10;
  if (got < at + 2 * size_t(field)) return false;
  *w = be(b + at, field);
  *h = be(b + at + field, field);
  return true;
}

// Parameter sets in an HEVC item's own data reach the decoder too.
const char *scan_inband(item_tables *t, uint32_t id, uint64_t *w, uint64_t *h) {
  item_data d;
  if (!d.open(*t, id)) return nullptr;  // libheif finds no data either
  unsigned char head[256];
  for (;;) {
    if (d.read(head, 4) < 4) break;
    if (t->nal_budget == 0) return kBadFile;
    --t->nal_budget;
    const size_t len = size_t(be(head, 4));
    const size_t got = d.read(head, std::min(len, sizeof head));
    if (got >= 2 && nal_type(head) == kNalSps) {
      uint64_t sw = 0, sh = 0;
      if (!sps_size(head, got, &sw, &sh)) return kBadHevc;
      if (sw * sh > t->max_pixels) return kClaimTooLarge;
      *w = std::max(*w, sw);
      *h = std::max(*h, sh);
    }
    if (got < std::min(len, sizeof head) || d.read(nullptr, len - got) < len - got) break;
  }
  return d.bad ? kBadFile : nullptr;
}

bool over_ispe(const item_tables &t, uint32_t ispe, uint64_t w, uint64_t h) {
  if (!ispe) return false;
  const property &p = t.props.p[ispe - 1];
  return w > p.w + kCodedSlack || h > p.h + kCodedSlack;
}

item_type *find_item(const item_tables &t, uint32_t id) {
  item_type *it = std::lower_bound(t.types.p, t.types.p + t.types.n, id,
                                   [](const item_type &a, uint32_t v) { return a.id < v; });
  return it != t.types.p + t.types.n && it->id == id ? it : nullptr;
}
uint32_t type_of(const item_tables &t, uint32_t id) {
  const item_type *it = find_item(t, id);
  return it ? it->type : 0;
}

// libheif asserts (and aborts) when a derived item refers to an item it did
// not take for an image: only these types are.
bool image_type(uint32_t type) {
  return type == fourcc("hvc1") || type == fourcc("av01") || type == fourcc("grid") ||
         type == fourcc("iovl") || type == fourcc("iden");
}

const char *visit(item_tables *t, uint32_t id, int depth, uint64_t *pixels);

// The pixels decoding item `id` allocates (its auxiliary images checked on
// the way); the reason to refuse, if any.
const char *check_item(item_tables *t, uint32_t id, uint32_t type, int depth, uint64_t *pixels) {
  uint32_t hvcc = 0, ispe = 0;
  for (const item_props *e = first_of(t->assoc, id);
       e && e < t->assoc.p + t->assoc.n && e->id == id; ++e) {
    if (!hvcc) hvcc = e->hvcc;
    if (!ispe) ispe = e->ispe;
  }
  if (type == fourcc("hvc1")) {
    if (!hvcc) return kBadHevc;
    uint64_t w = t->props.p[hvcc - 1].w, h = t->props.p[hvcc - 1].h;
    if (const char *why = scan_inband(t, id, &w, &h)) return why;
    if (over_ispe(*t, ispe, w, h)) return kClaimTooLarge;
    *pixels = w * h;
  } else if (type == fourcc("grid") || type == fourcc("iovl") || type == fourcc("iden")) {
    if (++t->derived > kMaxDerived) return kBadFile;
    if (type != fourcc("iden")) {
      uint64_t w = 0, h = 0;
      if (!derived_size(*t, id, type, &w, &h)) return kBadFile;
      if (w * h > t->max_pixels || over_ispe(*t, ispe, w, h)) return kClaimTooLarge;
      *pixels = w * h;
    }
    uint64_t sum = 0;
    if (const item_ref *ref = first_of(t->dimg, id)) {
      const int id_size = t->f.iref.p[0] == 0 ? 2 : 4;
      reader r{t->f.iref, ref->at};
      r.u(id_size);
      const size_t count = std::min(size_t(r.u(2)), r.left() / size_t(id_size));
      for (size_t k = 0; k < count; ++k) {
        uint64_t p = 0;
        const uint32_t part = uint32_t(r.u(id_size));
        if (!image_type(type_of(*t, part))) return kBadFile;
        if (const char *why = visit(t, part, depth + 1, &p)) return why;
        sum += p;
        if (sum > t->max_pixels) return kClaimTooLarge;
      }
    }
    if (type == fourcc("iden")) *pixels = sum;
  } else {
    return nullptr;  // other codings are left to libheif's own limits
  }
  for (const item_ref *a = first_of(t->auxl, id); a && a < t->auxl.p + t->auxl.n && a->id == id;
       ++a) {
    uint64_t p = 0;
    if (const char *why = visit(t, a->aux, depth + 1, &p)) return why;
  }
  return nullptr;
}

// Each item is checked once, however often it is referred to; a loop of
// references is refused.
const char *visit(item_tables *t, uint32_t id, int depth, uint64_t *pixels) {
  *pixels = 0;
  if (depth > kMaxDepth) return kBadFile;
  item_type *it = find_item(*t, id);
  if (!it) return nullptr;  // libheif cannot decode it
  if (it->state == 2) return *pixels = it->pixels, nullptr;
  if (it->state == 1) return kBadFile;
  it->state = 1;
  if (const char *why = check_item(t, id, it->type, depth, pixels)) return why;
  it->state = 2;
  it->pixels = *pixels;
  return nullptr;
}

// Null when every size decoding the primary item allocates is within
// `max_pixels`, else the reason to refuse the file.
const char *check_coded_sizes(const unsigned char *data, size_t size, uint64_t max_pixels) {
  item_tables t;
  t.max_pixels = max_pixels;
  t.nal_budget = size / 4 + 16;
  if (!find_boxes(data, size, &t.f)) return kBadFile;
  if (!t.f.has_meta || !t.f.pitm.p) return nullptr;  // nothing libheif can decode
  reader r{t.f.pitm};
  const int version = int(r.u(1));
  r.skip(3);
  const uint32_t primary = uint32_t(r.u(version == 0 ? 2 : 4));
  if (r.bad) return kBadFile;
  if (const char *why = read_tables(&t)) return why;
  uint64_t pixels = 0;
  return visit(&t, primary, 0, &pixels);
}

// libheif counts heif_init calls without a lock, and a count back at zero
// unregisters its decoders: one call per process, never undone, keeps them
// registered whatever else in the process calls.
void init_libheif_once() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

const char *reason(const heif_error &e) {
  switch (e.code) {
    case heif_error_Memory_allocation_error:
      return e.subcode == heif_suberror_Security_limit_exceeded ? kClaimTooLarge : kNoMemory;
    case heif_error_Unsupported_feature:
      return "HEIF file uses a feature libheif does not support";
    case heif_error_Decoder_plugin_error:
      return "HEIF image data cannot be decoded";
    case heif_error_Unsupported_filetype:
      return "not a HEIF image file";
    default:
      return kBadFile;
  }
}

// Owners of libheif's objects, released on every path out.
struct context_owner {
  heif_context *p = heif_context_alloc();
  ~context_owner() {
    if (p) heif_context_free(p);
  }
};
struct handle_owner {
  heif_image_handle *p = nullptr;
  ~handle_owner() {
    if (p) heif_image_handle_release(p);
  }
};
struct image_owner {
  heif_image *p = nullptr;
  ~image_owner() {
    if (p) heif_image_release(p);
  }
};
struct options_owner {
  heif_decoding_options *p = heif_decoding_options_alloc();
  ~options_owner() {
    if (p) heif_decoding_options_free(p);
  }
};

// A metadata block copied into a heap block, or nullptr. Blocks larger than
// the file are skipped: a stored block cannot be, and libheif would build
// it from extents that repeat.
unsigned char *read_block(const heif_image_handle *h, heif_item_id id, size_t file_size,
                          size_t *out_size) {
  const size_t n = heif_image_handle_get_metadata_size(h, id);
  if (n == 0 || n > file_size) return nullptr;
  heap_block b(VELLUM_MALLOC(n));
  if (!b.p || heif_image_handle_get_metadata(h, id, b.p).code != heif_error_Ok) return nullptr;
  *out_size = n;
  unsigned char *kept = static_cast<unsigned char *>(b.p);
  b.p = nullptr;
  return kept;
}

// The EXIF item is a 4-byte big-endian offset to the TIFF header, then the
// data (some writers put "Exif\0\0" before the header). Keeps the TIFF part.
void take_exif(const heif_image_handle *h, size_t file_size, container_meta *meta) {
  heif_item_id ids[8];
  const int count = heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", ids, 8);
  for (int i = 0; i < count && !meta->exif; ++i) {
    size_t n = 0;
    unsigned char *b = read_block(h, ids[i], file_size, &n);
    if (!b) continue;
    size_t at = n;
    if (n >= 4) {
      const uint64_t off = uint64_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
      if (off <= n - 4) at = 4 + size_t(off);
    }
    if (n - at >= 6 && memcmp(b + at, "Exif\0\0", 6) == 0) at += 6;
    const bool tiff = n - at >= 8 && (memcmp(b + at, "II*\0", 4) == 0 ||
                                      memcmp(b + at, "MM\0*", 4) == 0);
    if (!tiff) {
      VELLUM_FREE(b);
      continue;
    }
    memmove(b, b + at, n - at);
    meta->exif = b;
    meta->exif_size = n - at;
  }
}

void take_xmp(const heif_image_handle *h, size_t file_size, container_meta *meta) {
  heif_item_id ids[8];
  const int count = heif_image_handle_get_list_of_metadata_block_IDs(h, "mime", ids, 8);
  for (int i = 0; i < count && !meta->xmp; ++i) {
    const char *type = heif_image_handle_get_metadata_content_type(h, ids[i]);
    if (!type || strcmp(type, "application/rdf+xml") != 0) continue;
    meta->xmp = read_block(h, ids[i], file_size, &meta->xmp_size);
  }
}

void take_icc(const heif_image_handle *h, container_meta *meta) {
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(h);
  if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return;
  const size_t n = heif_image_handle_get_raw_color_profile_size(h);
  if (n == 0) return;
  heap_block b(VELLUM_MALLOC(n));
  if (!b.p || heif_image_handle_get_raw_color_profile(h, b.p).code != heif_error_Ok) return;
  meta->icc = static_cast<unsigned char *>(b.p);
  meta->icc_size = n;
  b.p = nullptr;
}

// Straight alpha from premultiplied: each colour over its alpha, rounded.
void unpremultiply(unsigned char *px, size_t count) {
  for (size_t i = 0; i < count; ++i, px += 4) {
    const unsigned a = px[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c)
      px[c] = a == 0 ? 0 : static_cast<unsigned char>(std::min(255u, (px[c] * 255u + a / 2) / a));
  }
}

// The primary image's handle (libheif initialised first), with every check
// made before decoding: the coded sizes, the limits libheif is given, the
// handle's size. The reason the file is refused, or null.
const char *open_primary(const unsigned char *data, size_t size, context_owner *ctx,
                         handle_owner *handle) {
  const uint64_t max_pixels = heif_max_pixels(size);

  // The sizes the parameter sets and derived items give are allocated as
  // they stand; the ispe check below does not bound them.
  if (const char *bad = check_coded_sizes(data, size, max_pixels)) return bad;

  if (!ctx->p) return kNoMemory;
  // No side of any image in the file can be longer than the whole may hold;
  // libheif refuses larger ones while it reads the boxes.
  heif_context_set_maximum_image_size_limit(
      ctx->p, int(std::min<uint64_t>(kLibheifMaxSide, max_pixels)));
  // Grid tiles decode in the calling thread: calls run side by side already.
  heif_context_set_max_decoding_threads(ctx->p, 0);
  heif_error err = heif_context_read_from_memory_without_copy(ctx->p, data, size, nullptr);
  if (err.code != heif_error_Ok) return reason(err);

  err = heif_context_get_primary_image_handle(ctx->p, &handle->p);
  if (err.code != heif_error_Ok) return reason(err);
  const int width = heif_image_handle_get_width(handle->p);
  const int height = heif_image_handle_get_height(handle->p);
  if (width <= 0 || height <= 0) return kBadFile;
  if (uint64_t(width) * uint64_t(height) > max_pixels) return kClaimTooLarge;
  return nullptr;
}

// The profile, EXIF and XMP of the primary image, as both readers take them.
void take_meta(const heif_image_handle *h, size_t file_size, container_meta *meta) {
  take_icc(h, meta);
  take_exif(h, file_size, meta);
  take_xmp(h, file_size, meta);
  meta->orientation = 1;
}

// Both readers decode with these options: libheif applies irot and imir
// (and clap); 10- and 12-bit images come out 8-bit.
const char *set_options(options_owner *options) {
  if (!options->p) return kNoMemory;
  options->p->ignore_transformations = 0;
  options->p->convert_hdr_to_8bit = 1;
  return nullptr;
}

int decode(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
           const char **why) {
  init_libheif_once();
  context_owner ctx;
  handle_owner handle;
  if (const char *bad = open_primary(data, size, &ctx, &handle)) return *why = bad, 0;
  const uint64_t max_pixels = heif_max_pixels(size);

  options_owner options;
  if (const char *bad = set_options(&options)) return *why = bad, 0;
  const bool alpha = heif_image_handle_has_alpha_channel(handle.p) != 0;
  image_owner img;
  heif_error err = heif_decode_image(
      handle.p, &img.p, heif_colorspace_RGB,
      alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.p);
  if (err.code != heif_error_Ok) return *why = reason(err), 0;

  const int w = heif_image_get_width(img.p, heif_channel_interleaved);
  const int h = heif_image_get_height(img.p, heif_channel_interleaved);
  int stride = 0;
  const uint8_t *plane = heif_image_get_plane_readonly(img.p, heif_channel_interleaved, &stride);
  const size_t in_px = alpha ? 4 : 3;
  if (!plane || w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > max_pixels ||
      heif_image_get_bits_per_pixel_range(img.p, heif_channel_interleaved) != 8 || stride < 0 ||
      size_t(stride) < size_t(w) * in_px)
    return *why = "HEIF image data cannot be decoded", 0;

  // Everything that calls into libheif comes before our pixel block.
  take_meta(handle.p, size, meta);
  const bool premultiplied = alpha && (heif_image_is_premultiplied_alpha(img.p) ||
                                       heif_image_handle_is_premultiplied_alpha(handle.p));

  unsigned char *out = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(w) * size_t(h) * 4));
  if (!out) return *why = kNoMemory, 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t *s = plane + size_t(y) * size_t(stride);
    unsigned char *d = out + size_t(y) * size_t(w) * 4;
    if (alpha) {
      memcpy(d, s, size_t(w) * 4);
    } else {
      for (int x = 0; x < w; ++x, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
      }
    }
  }
  if (premultiplied) unpremultiply(out, size_t(w) * size_t(h));

  image->width = w;
  image->height = h;
  image->pixels = out;
  return 1;
}

// --- The row reader -----------------------------------------------------
//
// libheif decodes an 8-bit image to planar RGB 4:4:4 before it interleaves
// it (the interleaving copies each sample, alpha 255 where there is no alpha
// plane), so the planes asked for as they stand are the whole decoder's
// samples, interleaved here a band at a time. What the planes hold beside
// the interleaved copy and ours is the memory saved.

struct heif_rows {
  heif_image *img;
  const uint8_t *plane[4];  // R, G, B, alpha (null: 255)
  size_t stride[4];
  int width, height, y;
  bool premultiplied;
};

int heif_rows_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  heif_rows *r = static_cast<heif_rows *>(ctx);
  if (rows > r->height - r->y) return 0;
  for (int i = 0; i < rows; ++i, ++r->y, dst += stride) {
    const size_t y = size_t(r->y);
    const uint8_t *red = r->plane[0] + y * r->stride[0], *green = r->plane[1] + y * r->stride[1];
    const uint8_t *blue = r->plane[2] + y * r->stride[2];
    const uint8_t *alpha = r->plane[3] ? r->plane[3] + y * r->stride[3] : nullptr;
    unsigned char *d = dst;
    for (int x = 0; x < r->width; ++x, d += 4) {
      d[0] = red[x];
      d[1] = green[x];
      d[2] = blue[x];
      d[3] = alpha ? alpha[x] : 255;
    }
    if (r->premultiplied) unpremultiply(dst, size_t(r->width));
  }
  return 1;
}

int heif_rows_rewind(void *ctx) {
  static_cast<heif_rows *>(ctx)->y = 0;
  return 1;
}

void heif_rows_close(void *ctx) {
  heif_rows *r = static_cast<heif_rows *>(ctx);
  heif_image_release(r->img);
  VELLUM_FREE(r);
}

// Decodes the primary image into *r; false when the file is not one the
// reader takes (the whole decoder then decides) or libheif fails.
bool rows_decode(const unsigned char *data, size_t size, heif_rows *r, container_meta *meta) {
  init_libheif_once();
  context_owner ctx;
  handle_owner handle;
  if (open_primary(data, size, &ctx, &handle)) return false;
  // Deeper samples are scaled to 8 bits by the interleaving conversion.
  if (heif_image_handle_get_luma_bits_per_pixel(handle.p) != 8 ||
      heif_image_handle_get_chroma_bits_per_pixel(handle.p) != 8)
    return false;
  options_owner options;
  if (set_options(&options)) return false;
  image_owner img;
  heif_error err =
      heif_decode_image(handle.p, &img.p, heif_colorspace_RGB, heif_chroma_444, options.p);
  if (err.code != heif_error_Ok) return false;

  const bool alpha = heif_image_handle_has_alpha_channel(handle.p) != 0;
  const heif_channel channels[4] = {heif_channel_R, heif_channel_G, heif_channel_B,
                                    heif_channel_Alpha};
  const int w = heif_image_get_width(img.p, heif_channel_R);
  const int h = heif_image_get_height(img.p, heif_channel_R);
  if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > heif_max_pixels(size)) return false;
  for (int c = 0; c < 4; ++c) {
    r->plane[c] = nullptr;
    // Without the handle's alpha the whole decoder leaves alpha at 255.
    if (c == 3 && (!alpha || !heif_image_has_channel(img.p, heif_channel_Alpha))) continue;
    int stride = 0;
    r->plane[c] = heif_image_get_plane_readonly(img.p, channels[c], &stride);
    if (!r->plane[c] || stride < w || heif_image_get_width(img.p, channels[c]) != w ||
        heif_image_get_height(img.p, channels[c]) != h ||
        heif_image_get_bits_per_pixel_range(img.p, channels[c]) != 8)
      return false;
    r->stride[c] = size_t(stride);
  }
  take_meta(handle.p, size, meta);
  r->premultiplied = alpha && (heif_image_is_premultiplied_alpha(img.p) ||
                               heif_image_handle_is_premultiplied_alpha(handle.p));
  r->width = w;
  r->height = h;
  r->y = 0;
  r->img = img.p;
  img.p = nullptr;
  return true;
}

}  // namespace

int heif_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                          container_meta *meta) {
  if (codec_unavailable(codec::heif, false)) return -1;
  heif_rows *r = static_cast<heif_rows *>(VELLUM_MALLOC(sizeof(heif_rows)));
  if (!r) return 0;
  bool ok = false;
  // As in decode_heif: nothing libheif throws leaves here; what it throws
  // is the whole decoder's to meet and report.
  try {
    ok = rows_decode(data, n, r, meta);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    VELLUM_FREE(r);
    return -1;
  }
  out->ctx = r;
  out->width = r->width;
  out->height = r->height;
  out->read = heif_rows_read;
  out->rewind = heif_rows_rewind;
  out->close = heif_rows_close;
  return 1;
}

int decode_heif(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why) {
  if (const char *missing = codec_unavailable(codec::heif, false)) return *why = missing, 0;
  *why = nullptr;
  // libheif is C++ inside and may throw (std::bad_alloc, among others);
  // nothing of it leaves here. Our blocks are owned by *meta, or made after
  // the last call into libheif.
  try {
    return decode(data, size, image, meta, why);
  } catch (...) {
    *why = kNoMemory;
    return 0;
  }
}

#endif

}  // namespace vellum
