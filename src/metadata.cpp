#include "metadata.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "container.h"
#include "image.h"
#include "image_metadata.h"
#include "profile.h"
#include "stb.h"

namespace vellum {
namespace {

// A heap buffer that grows as bytes are appended; `failed` once memory ran
// out, after which appends do nothing.
struct byte_buf {
  unsigned char *p = nullptr;
  size_t n = 0, cap = 0;
  bool failed = false;
  byte_buf() = default;
  ~byte_buf() { VELLUM_FREE(p); }
  byte_buf(const byte_buf &) = delete;
  byte_buf &operator=(const byte_buf &) = delete;

  void put(const void *d, size_t k) {
    if (failed || k == 0) return;
    if (cap - n < k) {
      const size_t want = std::max({cap * 2, n + k, size_t(256)});
      void *q = VELLUM_REALLOC(p, want);
      if (!q) {
        failed = true;
        return;
      }
      p = static_cast<unsigned char *>(q);
      cap = want;
    }
    memcpy(p + n, d, k);
    n += k;
  }
  void put(const unsigned char *from, const unsigned char *to) { put(from, size_t(to - from)); }
  void put(const char *s) { put(s, strlen(s)); }
};

// --- EXIF --------------------------------------------------------------------

enum { kIfd0, kExifIfd, kGpsIfd, kInteropIfd, kIfdKinds };
constexpr uint16_t kPointerTag[kIfdKinds] = {0, 0x8769, 0x8825, 0xA005};

// One tag to write: its value bytes (in the input's byte order) lie inside
// the input block, or it points at another IFD of the output.
struct exif_tag {
  uint16_t tag, type;
  uint32_t count;
  const unsigned char *value;
  uint32_t size;  // count times the type's size
  uint32_t order;  // place in the input, so that the first of equal tags wins
  int points_to;  // an IFD kind, or -1
};

struct ifd_tags {
  exif_tag *tags = nullptr;
  size_t count = 0;
  ifd_tags() = default;
  ~ifd_tags() { VELLUM_FREE(tags); }
  ifd_tags(const ifd_tags &) = delete;
  ifd_tags &operator=(const ifd_tags &) = delete;
};

// Tags never carried: the IFD pointers (written anew), and those whose
// values are offsets to data of their own or stand for data carried
// elsewhere: strips, tiles, sub-IFDs, the thumbnail's JPEG, the embedded XMP
// and colour profile, DNG private data, padding and its offset schema, and
// the maker note.
bool dropped_tag(uint32_t tag) {
  switch (tag) {
    case 0x0111: case 0x0117: case 0x0144: case 0x0145: case 0x014A: case 0x0201: case 0x0202:
    case 0x02BC: case 0x8769: case 0x8773: case 0x8825: case 0x927C: case 0xA005: case 0xC634:
    case 0xEA1C: case 0xEA1D:
      return true;
    default:
      return false;
  }
}

bool keeps_tag(int kind, uint32_t tag, metadata_mode mode) {
  if (mode == metadata_mode::copyright)
    return (kind == kIfd0 && (tag == 0x013B || tag == 0x8298)) ||
           (kind == kExifIfd && tag == 0x9003);
  return !dropped_tag(tag);
}

enum class read_result { ok, malformed, no_memory };

// Reads the IFD at `at`: the tags that `mode` keeps whose values lie inside
// the block (others are left out), and the offsets of the IFDs it points to
// into sub[]. The entry table must fit whole. Room is left for two pointer
// tags to be added.
read_result read_ifd(const tiff_bytes &v, uint64_t at, int kind, metadata_mode mode, ifd_tags *out,
                     uint32_t sub[kIfdKinds]) {
  if (at < 8 || at + 2 > v.n) return read_result::malformed;
  const size_t count = v.u16(size_t(at));
  if (at + 2 + uint64_t(count) * 12 > v.n) return read_result::malformed;
  out->tags = static_cast<exif_tag *>(VELLUM_MALLOC((count + 2) * sizeof(exif_tag)));
  if (!out->tags) return read_result::no_memory;
  static const unsigned char kOne[2][2] = {{0, 1}, {1, 0}};  // SHORT 1, big- and little-endian
  for (size_t i = 0; i < count; ++i) {
    const size_t e = size_t(at) + 2 + i * 12;
    const uint32_t tag = v.u16(e), type = v.u16(e + 2), n = v.u32(e + 4);
    const int target = kind == kIfd0 && tag == kPointerTag[kExifIfd]   ? kExifIfd
                       : kind == kIfd0 && tag == kPointerTag[kGpsIfd]  ? kGpsIfd
                       : kind == kExifIfd && tag == kPointerTag[kInteropIfd] ? kInteropIfd
                                                                       : -1;
    if (target >= 0) {
      if ((type == 4 || type == 13) && n == 1 && sub[target] == 0) sub[target] = v.u32(e + 8);
      continue;
    }
    // Type 13 values are IFD offsets, meaningless once the block is rebuilt.
    if (!keeps_tag(kind, tag, mode) || type == 0 || type >= 13 || n == 0) continue;
    const uint64_t bytes = uint64_t(n) * kTiffTypeSize[type];
    const unsigned char *value = v.t + e + 8;
    if (bytes > 4) {
      const uint64_t off = v.u32(e + 8);
      if (off > v.n || bytes > v.n - off) continue;
      value = v.t + off;
    }
    exif_tag t = {uint16_t(tag), uint16_t(type), n, value, uint32_t(bytes), uint32_t(i), -1};
    if (kind == kIfd0 && tag == 0x0112) t = {0x0112, 3, 1, kOne[v.little], 2, uint32_t(i), -1};
    out->tags[out->count++] = t;
  }
  return read_result::ok;
}

// Sorts an IFD's tags by number, as the format requires, keeping the first
// of equal tags.
void sort_tags(ifd_tags *d) {
  std::sort(d->tags, d->tags + d->count, [](const exif_tag &a, const exif_tag &b) {
    return a.tag != b.tag ? a.tag < b.tag : a.order < b.order;
  });
  size_t k = 0;
  for (size_t i = 0; i < d->count; ++i)
    if (k == 0 || d->tags[k - 1].tag != d->tags[i].tag) d->tags[k++] = d->tags[i];
  d->count = k;
}

// Rebuilds the TIFF block `t` with the tags `mode` keeps: IFD0, then the
// Exif, Interop and GPS IFDs that hold anything, each followed by its
// out-of-line values, in the input's byte order. IFD0 links to no next IFD,
// so the thumbnail is gone. A structure that does not parse (an IFD table
// outside the block, an IFD reached twice) keeps nothing. Returns false
// only when memory runs out.
bool keep_exif(const unsigned char *t, size_t n, metadata_mode mode, kept_metadata *out) {
  if (n < 8 || n > kMaxMetadataBytes) return true;
  tiff_bytes v;
  if (!open_tiff(t, n, &v)) return true;
  ifd_tags ifds[kIfdKinds];
  uint32_t at[kIfdKinds] = {v.u32(4), 0, 0, 0};
  static const int kReadOrder[kIfdKinds] = {kIfd0, kExifIfd, kGpsIfd, kInteropIfd};
  for (int k : kReadOrder) {
    if (k == kGpsIfd && mode != metadata_mode::all) continue;
    if (k == kInteropIfd && mode == metadata_mode::copyright) continue;
    if (k != kIfd0 && at[k] == 0) continue;
    for (int j = 0; j < kIfdKinds; ++j)
      if (j != k && ifds[j].tags && at[j] == at[k]) return true;  // a loop: refused
    uint32_t sub[kIfdKinds] = {};
    const read_result r = read_ifd(v, at[k], k, mode, &ifds[k], sub);
    if (r == read_result::no_memory) return false;
    if (r == read_result::malformed) return true;
    for (int j = 0; j < kIfdKinds; ++j)
      if (sub[j]) at[j] = sub[j];
  }

  // Which IFDs are written, and the pointers to them.
  bool present[kIfdKinds];
  present[kInteropIfd] = ifds[kInteropIfd].count > 0;
  present[kExifIfd] = ifds[kExifIfd].count > 0 || present[kInteropIfd];
  present[kGpsIfd] = ifds[kGpsIfd].count > 0;
  present[kIfd0] = ifds[kIfd0].count > 0 || present[kExifIfd] || present[kGpsIfd];
  if (!present[kIfd0]) return true;
  auto add_pointer = [&](int from, int to) {
    if (present[to])
      ifds[from].tags[ifds[from].count++] = {kPointerTag[to], 4, 1, nullptr, 4, 0, to};
  };
  add_pointer(kIfd0, kExifIfd);
  add_pointer(kIfd0, kGpsIfd);
  add_pointer(kExifIfd, kInteropIfd);

  if (ifds[kIfd0].count > 0xFFFF || ifds[kExifIfd].count > 0xFFFF) return true;
  static const int kWriteOrder[kIfdKinds] = {kIfd0, kExifIfd, kInteropIfd, kGpsIfd};
  uint64_t place[kIfdKinds] = {}, total = 8;
  for (int k : kWriteOrder) {
    if (!present[k]) continue;
    sort_tags(&ifds[k]);
    place[k] = total;
    total += 2 + uint64_t(ifds[k].count) * 12 + 4;
    for (size_t i = 0; i < ifds[k].count; ++i)
      if (ifds[k].tags[i].size > 4) total += ifds[k].tags[i].size + (ifds[k].tags[i].size & 1);
  }
  // Tags may share their values in the input; the copy must not multiply them.
  if (total > kMaxMetadataBytes) return true;

  unsigned char *b = static_cast<unsigned char *>(VELLUM_CALLOC(1, size_t(total)));
  if (!b) return false;
  auto put16 = [&](size_t pos, uint32_t x) {
    b[pos + (v.little ? 0 : 1)] = uint8_t(x);
    b[pos + (v.little ? 1 : 0)] = uint8_t(x >> 8);
  };
  auto put32 = [&](size_t pos, uint32_t x) {
    put16(pos + (v.little ? 0 : 2), x & 0xFFFF);
    put16(pos + (v.little ? 2 : 0), x >> 16);
  };
  memcpy(b, t, 4);
  put32(4, 8);
  for (int k : kWriteOrder) {
    if (!present[k]) continue;
    const ifd_tags &d = ifds[k];
    size_t e = size_t(place[k]);
    size_t data = e + 2 + d.count * 12 + 4;  // the next-IFD link stays 0
    put16(e, uint32_t(d.count));
    e += 2;
    for (size_t i = 0; i < d.count; ++i, e += 12) {
      const exif_tag &g = d.tags[i];
      put16(e, g.tag);
      put16(e + 2, g.type);
      put32(e + 4, g.count);
      if (g.points_to >= 0) {
        put32(e + 8, uint32_t(place[g.points_to]));
      } else if (g.size <= 4) {
        memcpy(b + e + 8, g.value, g.size);
      } else {
        put32(e + 8, uint32_t(data));
        memcpy(b + data, g.value, g.size);
        data += g.size + (g.size & 1);
      }
    }
  }
  out->exif = b;
  out->exif_size = size_t(total);
  return true;
}

// --- XMP ---------------------------------------------------------------------

// The XMP packet is read by a small scanner of well-formed XML: elements,
// attributes, text with the predefined and numeric character references,
// CDATA, comments and processing instructions; a document type declaration
// or anything else is refused. Namespace prefixes are resolved, so that
// properties are found by namespace whatever prefix names them.

constexpr int kMaxDepth = 128;
constexpr int kMaxBindings = 64;

enum ns_id : uint8_t { ns_none, ns_other, ns_xml, ns_rdf, ns_dc, ns_rights, ns_exif, ns_tiff };

struct known_ns {
  ns_id id;
  const char *prefix;  // the usual one, as a new packet writes it
  const char *uri;
};
constexpr known_ns kKnownNs[] = {
    {ns_rdf, "rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"},
    {ns_dc, "dc", "http://purl.org/dc/elements/1.1/"},
    {ns_rights, "xmpRights", "http://ns.adobe.com/xap/1.0/rights/"},
    {ns_exif, "exif", "http://ns.adobe.com/exif/1.0/"},
    {ns_tiff, "tiff", "http://ns.adobe.com/tiff/1.0/"},
};

struct span {
  const unsigned char *p = nullptr;
  size_t n = 0;
};
// An empty span may have no bytes at all (p is NULL): never compared.
bool span_is(span s, const char *lit) {
  const size_t k = strlen(lit);
  return s.n == k && (k == 0 || memcmp(s.p, lit, k) == 0);
}
bool span_eq(span a, span b) { return a.n == b.n && (a.n == 0 || memcmp(a.p, b.p, a.n) == 0); }

struct qname {
  span whole, prefix, local;  // prefix.n == 0 when there is none
};

struct xml_attr {
  const unsigned char *lead;  // the white space before the name
  qname name;
  span value;  // between the quotes, references unresolved
  const unsigned char *end;  // past the closing quote
};

enum class xml_tok { start, end, text, other, done, error };

struct xml_token {
  const unsigned char *begin, *end;
  qname name;                          // start and end tags
  const unsigned char *attrs, *close;  // start tags: the attributes, then "/>" or ">"
  bool empty;                          // "<name/>"
  int depth;                           // of the element (the root's is 0)
};

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_char(unsigned char c) {
  return c > 0x20 && !strchr("<>/=?!\"'&;", c) && c != 0x7F;
}

const unsigned char *find(const unsigned char *p, const unsigned char *e, const char *pat) {
  const size_t k = strlen(pat);
  while (size_t(e - p) >= k) {
    const void *c = memchr(p, pat[0], size_t(e - p) - k + 1);
    if (!c) return nullptr;
    p = static_cast<const unsigned char *>(c);
    if (memcmp(p, pat, k) == 0) return p;
    ++p;
  }
  return nullptr;
}

// A name of at most one colon, neither first nor last; q moves past it.
bool parse_name(const unsigned char *&q, const unsigned char *e, qname *out) {
  const unsigned char *s = q;
  while (q < e && is_name_char(*q)) ++q;
  if (q == s || (*s >= '0' && *s <= '9') || *s == '-' || *s == '.' || *s == ':') return false;
  const void *c = memchr(s, ':', size_t(q - s));
  const unsigned char *colon = static_cast<const unsigned char *>(c);
  if (colon && (colon + 1 == q || memchr(colon + 1, ':', size_t(q - colon - 1)))) return false;
  out->whole = {s, size_t(q - s)};
  out->prefix = colon ? span{s, size_t(colon - s)} : span{};
  out->local = colon ? span{colon + 1, size_t(q - colon - 1)} : out->whole;
  return true;
}

// The length of the character reference at p ("&amp;", "&#38;", "&#x26;"),
// or 0 when it is not one.
size_t reference_length(const unsigned char *p, const unsigned char *e) {
  const unsigned char *semi =
      static_cast<const unsigned char *>(memchr(p, ';', std::min<size_t>(size_t(e - p), 12)));
  if (!semi) return 0;
  const span r{p + 1, size_t(semi - p - 1)};
  for (const char *name : {"amp", "lt", "gt", "quot", "apos"})
    if (span_is(r, name)) return r.n + 2;
  if (r.n < 2 || r.p[0] != '#') return 0;
  const bool hex = r.p[1] == 'x';
  if (r.n < (hex ? 3u : 2u)) return 0;
  for (size_t i = hex ? 2 : 1; i < r.n; ++i)
    if (!(r.p[i] >= '0' && r.p[i] <= '9') &&
        !(hex && ((r.p[i] | 0x20) >= 'a' && (r.p[i] | 0x20) <= 'f')))
      return 0;
  return r.n + 2;
}

// Character data up to `stop` (or e): every '&' must start a reference.
bool check_chars(const unsigned char *p, const unsigned char *e) {
  while (const void *a = memchr(p, '&', size_t(e - p))) {
    p = static_cast<const unsigned char *>(a);
    const size_t k = reference_length(p, e);
    if (k == 0) return false;
    p += k;
  }
  return true;
}

// The next attribute of a start tag, from q up to e (at most the end of the
// data). Returns 1 with *a filled; 0 at e or at the tag's "/>" or ">"
// (q then points at it); -1 when malformed.
int next_attr(const unsigned char *&q, const unsigned char *e, xml_attr *a) {
  a->lead = q;
  while (q < e && is_space(*q)) ++q;
  if (q == e || *q == '>' || (*q == '/' && e - q >= 2 && q[1] == '>')) return 0;
  if (q == a->lead || !parse_name(q, e, &a->name)) return -1;
  while (q < e && is_space(*q)) ++q;
  if (q == e || *q != '=') return -1;
  ++q;
  while (q < e && is_space(*q)) ++q;
  if (q == e || (*q != '"' && *q != '\'')) return -1;
  const unsigned char *close =
      static_cast<const unsigned char *>(memchr(q + 1, *q, size_t(e - q - 1)));
  if (!close || memchr(q + 1, '<', size_t(close - q - 1)) || !check_chars(q + 1, close)) return -1;
  a->value = {q + 1, size_t(close - q - 1)};
  q = close + 1;
  a->end = q;
  return 1;
}

bool is_xmlns(const qname &n) {
  return n.prefix.n ? span_is(n.prefix, "xmlns") : span_is(n.whole, "xmlns");
}

// Valid UTF-8 without the control characters XML forbids.
bool xml_text_valid(const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    const size_t k = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (k == 0 || c > 0xF4 || n - i < k) return false;
    uint32_t cp = c & (0x7F >> k);
    for (size_t j = 1; j < k; ++j) {
      if ((p[i + j] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + j] & 0x3F);
    }
    if ((k == 3 && cp < 0x800) || (k == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += k;
  }
  return true;
}

struct ns_binding {
  span prefix, uri;
  int depth;  // of the element that declares it
  ns_id id;
};

// Walks a packet token by token, checking that it is well formed: tags
// nest and match, one root element, only white space outside it, every
// prefix bound. A token's element and its namespace declarations are in
// scope while the token is handled.
struct xml_walker {
  const unsigned char *p, *e;
  span open[kMaxDepth];
  int open_bindings[kMaxDepth];
  int depth = 0;
  ns_binding bind[kMaxBindings];
  int nbind = 0;
  bool pop_pending = false, root_seen = false;

  xml_walker(const unsigned char *data, size_t n) : p(data), e(data + n) {}

  // The binding in scope for a prefix (empty: the default namespace), or -1.
  int resolve(span prefix) const {
    for (int i = nbind - 1; i >= 0; --i)
      if (span_eq(bind[i].prefix, prefix)) return i;
    return -1;
  }
  ns_id id_of(span prefix, bool attribute) const {
    if (prefix.n == 0 && attribute) return ns_none;
    if (span_is(prefix, "xml")) return ns_xml;
    const int b = resolve(prefix);
    return b < 0 ? ns_none : bind[b].id;
  }
  ns_id element_ns(const qname &n) const { return id_of(n.prefix, false); }
  ns_id attr_ns(const qname &n) const { return id_of(n.prefix, true); }

  bool bound(const qname &n, bool attribute) const {
    if (n.prefix.n == 0 || span_is(n.prefix, "xml") || (attribute && is_xmlns(n))) return true;
    return resolve(n.prefix) >= 0;
  }

  xml_tok fail() {
    p = e;
    return xml_tok::error;
  }

  xml_tok next(xml_token *t) {
    if (pop_pending) {
      --depth;
      nbind = open_bindings[depth];
      pop_pending = false;
    }
    t->begin = p;
    if (p == e) return depth == 0 && root_seen ? xml_tok::done : fail();
    if (*p != '<') {
      const void *lt = memchr(p, '<', size_t(e - p));
      const unsigned char *stop = lt ? static_cast<const unsigned char *>(lt) : e;
      if (!check_chars(p, stop)) return fail();
      if (depth == 0)
        for (const unsigned char *q = p; q < stop; ++q)
          if (!is_space(*q)) return fail();
      p = t->end = stop;
      return xml_tok::text;
    }
    const size_t left = size_t(e - p);
    auto starts = [&](const char *s) { return left >= strlen(s) && memcmp(p, s, strlen(s)) == 0; };
    auto skip_past = [&](size_t from, const char *close) {
      const unsigned char *c = find(p + from, e, close);
      if (!c) return fail();
      p = t->end = c + strlen(close);
      return xml_tok::other;
    };
    if (starts("<!--")) return skip_past(4, "-->");
    if (starts("<?")) return skip_past(2, "?>");
    if (starts("<![CDATA[")) {
      if (depth == 0 || skip_past(9, "]]>") == xml_tok::error) return fail();
      return xml_tok::text;
    }
    if (starts("<!")) return fail();
    const unsigned char *q = p + 1;
    if (starts("</")) {
      ++q;
      if (depth == 0 || !parse_name(q, e, &t->name) || !span_eq(t->name.whole, open[depth - 1]))
        return fail();
      while (q < e && is_space(*q)) ++q;
      if (q == e || *q != '>') return fail();
      p = t->end = q + 1;
      t->depth = depth - 1;
      pop_pending = true;
      return xml_tok::end;
    }
    if ((depth == 0 && root_seen) || depth == kMaxDepth || !parse_name(q, e, &t->name))
      return fail();
    t->attrs = q;
    open[depth] = t->name.whole;
    open_bindings[depth] = nbind;
    xml_attr a;
    int r;
    const unsigned char *c = t->attrs;
    while ((r = next_attr(c, e, &a)) != 0) {
      if (r < 0) return fail();
      if (!is_xmlns(a.name)) continue;
      if ((a.name.prefix.n && a.value.n == 0) || nbind == kMaxBindings) return fail();
      ns_binding b = {a.name.prefix.n ? a.name.local : span{}, a.value, depth, ns_other};
      if (a.value.n == 0) b.id = ns_none;  // xmlns="": no default namespace
      for (const known_ns &k : kKnownNs)
        if (span_is(a.value, k.uri)) b.id = k.id;
      bind[nbind++] = b;
    }
    if (c == e) return fail();
    t->close = c;
    t->empty = *c == '/';
    if (!bound(t->name, false)) return fail();
    for (const unsigned char *c = t->attrs; next_attr(c, t->close, &a) > 0;)
      if (!bound(a.name, true)) return fail();
    p = t->end = c + (t->empty ? 2 : 1);
    t->depth = depth++;
    root_seen = true;
    pop_pending = t->empty;
    return xml_tok::start;
  }
};

bool xml_well_formed(const unsigned char *p, size_t n) {
  xml_walker w(p, n);
  xml_token t;
  for (;;) {
    const xml_tok k = w.next(&t);
    if (k == xml_tok::done) return true;
    if (k == xml_tok::error) return false;
  }
}

bool is_gps(ns_id ns, const qname &n) {
  return ns == ns_exif && n.local.n >= 3 && memcmp(n.local.p, "GPS", 3) == 0;
}
bool is_orientation(ns_id ns, const qname &n) {
  return ns == ns_tiff && span_is(n.local, "Orientation");
}

// Copies the packet with every tiff:Orientation value made 1 and, unless
// `keep_gps`, every exif:GPS* property (attribute or element) removed.
// Returns false when the packet does not parse.
bool edit_packet(const unsigned char *data, size_t n, bool keep_gps, byte_buf *out) {
  xml_walker w(data, n);
  const unsigned char *copied = data;  // what lies before is handled
  int skip = -1, orientation = -1;     // depth of the element whose content goes
  xml_token t;
  for (;;) {
    const xml_tok k = w.next(&t);
    if (k == xml_tok::error) return false;
    if (k == xml_tok::done) break;
    if (skip >= 0 || orientation >= 0) {
      if (k == xml_tok::end && t.depth == std::max(skip, orientation)) {
        if (orientation >= 0) out->put(t.begin, t.end);
        skip = orientation = -1;
      }
      copied = t.end;
      continue;
    }
    if (k != xml_tok::start) continue;
    const ns_id ns = w.element_ns(t.name);
    if (!keep_gps && is_gps(ns, t.name)) {
      out->put(copied, t.begin);
      copied = t.end;
      if (!t.empty) skip = t.depth;
      continue;
    }
    const bool value_element = is_orientation(ns, t.name) && !t.empty;
    bool edit = value_element;
    xml_attr a;
    for (const unsigned char *c = t.attrs; !edit && next_attr(c, t.close, &a) > 0;) {
      const ns_id an = w.attr_ns(a.name);
      edit = is_orientation(an, a.name) || (!keep_gps && is_gps(an, a.name));
    }
    if (!edit) continue;
    out->put(copied, t.attrs);
    const unsigned char *after = t.attrs;  // past the last attribute
    for (const unsigned char *c = t.attrs; next_attr(c, t.close, &a) > 0; after = a.end) {
      const ns_id an = w.attr_ns(a.name);
      if (!keep_gps && is_gps(an, a.name)) continue;
      if (is_orientation(an, a.name)) {
        out->put(a.lead, a.value.p);
        out->put("1");
        out->put(a.end - 1, a.end);  // the closing quote
      } else {
        out->put(a.lead, a.end);
      }
    }
    out->put(after, t.end);  // white space, then "/>" or ">"
    if (value_element) {
      out->put("1");
      orientation = t.depth;
    }
    copied = t.end;
  }
  out->put(copied, data + n);
  return true;
}

// Whether a name inside a copied property means the same in the new
// packet: its prefix is declared inside the copy (at `root` depth or
// deeper), is xml, or is bound to the namespace the new packet binds it to.
bool means_the_same(const xml_walker &w, span prefix, int root) {
  if (prefix.n == 0) {
    const int b = w.resolve(prefix);  // the default namespace
    return b < 0 || w.bind[b].depth >= root || w.bind[b].id == ns_none;
  }
  if (span_is(prefix, "xml")) return true;
  const int b = w.resolve(prefix);
  if (b < 0) return false;
  if (w.bind[b].depth >= root) return true;
  for (const known_ns &k : kKnownNs)
    if (k.id == w.bind[b].id && span_is(prefix, k.prefix))
      return k.id == ns_rdf || k.id == ns_dc || k.id == ns_rights;
  return false;
}

bool is_rights_property(ns_id ns, const qname &n) {
  return ns == ns_rights ||
         (ns == ns_dc && (span_is(n.local, "rights") || span_is(n.local, "creator")));
}

// Builds a new packet holding the input's dc:rights, dc:creator and
// xmpRights: properties of its top-level rdf:Description elements: those
// written as attributes under the usual prefixes, those written as elements
// copied whole when every name in them means the same in the new packet.
// The first of a repeated property wins. Returns false when the packet does
// not parse.
bool rights_packet(const unsigned char *data, size_t n, byte_buf *out) {
  xml_walker w(data, n);
  enum : uint8_t { other, rdf_root, description };
  uint8_t role[kMaxDepth] = {};
  byte_buf attrs, elems;
  constexpr int kMaxProperties = 32;
  struct seen_name {
    ns_id ns;
    span local;
  } seen[kMaxProperties];
  int nseen = 0;
  auto first_time = [&](ns_id ns, span local) {
    for (int i = 0; i < nseen; ++i)
      if (seen[i].ns == ns && span_eq(seen[i].local, local)) return false;
    if (nseen == kMaxProperties) return false;
    seen[nseen++] = {ns, local};
    return true;
  };
  int copy_root = -1;  // depth of the property element being copied
  bool copy_ok = false;
  const unsigned char *copy_begin = nullptr;
  xml_token t;
  for (;;) {
    const xml_tok k = w.next(&t);
    if (k == xml_tok::error) return false;
    if (k == xml_tok::done) break;
    if (k == xml_tok::end) {
      if (t.depth == copy_root) {
        if (copy_ok && first_time(w.element_ns(t.name), t.name.local)) {
          elems.put("   ");
          elems.put(copy_begin, t.end);
          elems.put("\n");
        }
        copy_root = -1;
      }
      continue;
    }
    if (k != xml_tok::start) continue;
    const int d = t.depth;
    role[d] = other;
    const ns_id ns = w.element_ns(t.name);
    xml_attr a;
    if (copy_root >= 0) {
      copy_ok = copy_ok && means_the_same(w, t.name.prefix, copy_root);
      for (const unsigned char *c = t.attrs; next_attr(c, t.close, &a) > 0;)
        if (!is_xmlns(a.name) && a.name.prefix.n)
          copy_ok = copy_ok && means_the_same(w, a.name.prefix, copy_root);
      continue;
    }
    if (ns == ns_rdf && span_is(t.name.local, "RDF")) {
      role[d] = rdf_root;
    } else if (ns == ns_rdf && span_is(t.name.local, "Description") && d > 0 &&
               role[d - 1] == rdf_root) {
      role[d] = description;
      for (const unsigned char *c = t.attrs; next_attr(c, t.close, &a) > 0;) {
        const ns_id an = w.attr_ns(a.name);
        if (!is_rights_property(an, a.name) || !first_time(an, a.name.local)) continue;
        attrs.put("\n    ");
        attrs.put(an == ns_dc ? "dc:" : "xmpRights:");
        attrs.put(a.name.local.p, a.name.local.n);
        attrs.put("=");
        attrs.put(a.value.p - 1, a.end);  // the value with its quotes
      }
    } else if (d > 0 && role[d - 1] == description && is_rights_property(ns, t.name)) {
      copy_root = d;
      copy_begin = t.begin;
      copy_ok = means_the_same(w, t.name.prefix, d);
      for (const unsigned char *c = t.attrs; next_attr(c, t.close, &a) > 0;)
        if (!is_xmlns(a.name) && a.name.prefix.n)
          copy_ok = copy_ok && means_the_same(w, a.name.prefix, d);
      if (t.empty) {
        if (copy_ok && first_time(ns, t.name.local)) {
          elems.put("   ");
          elems.put(t.begin, t.end);
          elems.put("\n");
        }
        copy_root = -1;
      }
    }
  }
  if (attrs.failed || elems.failed) {
    out->failed = true;
    return true;
  }
  if (attrs.n == 0 && elems.n == 0) return true;
  out->put(
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    xmlns:xmpRights=\"http://ns.adobe.com/xap/1.0/rights/\"");
  out->put(attrs.p, attrs.n);
  out->put(">\n");
  out->put(elems.p, elems.n);
  out->put(
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"w\"?>");
  return true;
}

// Keeps what `mode` keeps of the packet; a packet that does not parse, or
// whose result does not, keeps nothing. Returns false only when memory runs
// out.
bool keep_xmp(const unsigned char *p, size_t n, metadata_mode mode, kept_metadata *out) {
  if (n == 0 || n > kMaxMetadataBytes || !xml_text_valid(p, n)) return true;
  byte_buf b;
  const bool parsed = mode == metadata_mode::copyright
                          ? rights_packet(p, n, &b)
                          : edit_packet(p, n, mode == metadata_mode::all, &b);
  if (b.failed) return false;
  if (!parsed || b.n == 0 || !xml_well_formed(b.p, b.n)) return true;
  out->xmp = b.p;
  out->xmp_size = b.n;
  b.p = nullptr;
  return true;
}

// --- Containers --------------------------------------------------------------

constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // and its NUL: 29 bytes
constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";                // and its NUL: 18 bytes

// Where a file's EXIF block and XMP packet are. A PNG's packet may be
// compressed (zlib).
struct metadata_places {
  const unsigned char *exif = nullptr, *xmp = nullptr;
  size_t exif_size = 0, xmp_size = 0;
  bool xmp_compressed = false;
};

metadata_places find_jpeg_metadata(const unsigned char *data, size_t size) {
  metadata_places m;
  for_each_jpeg_segment(data, size, [&](const jpeg_segment &s) {
    if (s.marker != 0xE1) return true;
    if (!m.exif && s.size >= 6 && memcmp(s.payload, "Exif\0\0", 6) == 0) {
      m.exif = s.payload + 6;
      m.exif_size = s.size - 6;
    } else if (!m.xmp && s.size >= sizeof kXmpSignature &&
               memcmp(s.payload, kXmpSignature, sizeof kXmpSignature) == 0) {
      m.xmp = s.payload + sizeof kXmpSignature;
      m.xmp_size = s.size - sizeof kXmpSignature;
    }
    return true;
  });
  return m;
}

// The eXIf chunk (some writers keep the "Exif\0\0" prefix in it) and the
// iTXt chunk: keyword, NUL, compression flag and method, language tag, NUL,
// translated keyword, NUL, text.
metadata_places find_png_metadata(const unsigned char *data, size_t size) {
  metadata_places m;
  for_each_png_chunk(data, size, [&](const png_chunk &c) {
    if (png_type_is(c, "eXIf") && !m.exif) {
      const size_t skip = c.size >= 6 && memcmp(c.data, "Exif\0\0", 6) == 0 ? 6 : 0;
      m.exif = c.data + skip;
      m.exif_size = c.size - skip;
    } else if (png_type_is(c, "iTXt") && !m.xmp && c.size >= sizeof kXmpKeyword + 2 &&
               memcmp(c.data, kXmpKeyword, sizeof kXmpKeyword) == 0) {
      const unsigned char *q = c.data + sizeof kXmpKeyword, *e = c.data + c.size;
      const unsigned char flag = q[0], method = q[1];
      q += 2;
      for (int field = 0; field < 2 && q; ++field) {  // language tag, translated keyword
        const void *nul = memchr(q, 0, size_t(e - q));
        q = nul ? static_cast<const unsigned char *>(nul) + 1 : nullptr;
      }
      if (q && flag <= 1 && method == 0) {
        m.xmp = q;
        m.xmp_size = size_t(e - q);
        m.xmp_compressed = flag == 1;
      }
    }
    return true;
  });
  return m;
}

}  // namespace

bool read_kept_metadata(const unsigned char *data, size_t size, metadata_mode mode,
                        kept_metadata *out) {
  VELLUM_FREE(out->exif);
  VELLUM_FREE(out->xmp);
  out->exif = out->xmp = nullptr;
  out->exif_size = out->xmp_size = 0;
  if (mode == metadata_mode::none || !data) return true;
  metadata_places m;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8)
    m = find_jpeg_metadata(data, size);
  else if (png_signature(data, size))
    m = find_png_metadata(data, size);
  if (m.exif && !keep_exif(m.exif, m.exif_size, mode, out)) return false;
  if (!m.xmp) return true;
  if (!m.xmp_compressed) return keep_xmp(m.xmp, m.xmp_size, mode, out);
  // Inflated into a buffer of the size cap, so no stream can make it grow further.
  if (m.xmp_size > kMaxMetadataBytes) return true;
  heap_block inflated(VELLUM_MALLOC(kMaxMetadataBytes));
  if (!inflated.p) return false;
  const int n = stbi_zlib_decode_buffer(static_cast<char *>(inflated.p), int(kMaxMetadataBytes),
                                        reinterpret_cast<const char *>(m.xmp), int(m.xmp_size));
  return n <= 0 || keep_xmp(static_cast<unsigned char *>(inflated.p), size_t(n), mode, out);
}

bool copy_exif(const unsigned char *exif, size_t exif_size, exif_copy *out) {
  VELLUM_FREE(out->p);
  out->p = nullptr;
  out->n = 0;
  if (!exif || exif_size < 8 || exif_size > kMaxMetadataBytes) return true;
  out->p = static_cast<unsigned char *>(VELLUM_MALLOC(exif_size));
  if (!out->p) return false;
  memcpy(out->p, exif, exif_size);
  out->n = exif_size;
  return true;
}

bool copy_exif_block(const unsigned char *data, size_t size, exif_copy *out) {
  metadata_places m;
  if (data && size >= 2 && data[0] == 0xFF && data[1] == 0xD8)
    m = find_jpeg_metadata(data, size);
  else if (data && png_signature(data, size))
    m = find_png_metadata(data, size);
  return copy_exif(m.exif, m.exif_size, out);
}

bool keep_metadata_blocks(const unsigned char *exif, size_t exif_size, const unsigned char *xmp,
                          size_t xmp_size, metadata_mode mode, kept_metadata *out) {
  VELLUM_FREE(out->exif);
  VELLUM_FREE(out->xmp);
  out->exif = out->xmp = nullptr;
  out->exif_size = out->xmp_size = 0;
  if (mode == metadata_mode::none) return true;
  if (exif && exif_size <= kMaxMetadataBytes && !keep_exif(exif, exif_size, mode, out))
    return false;
  return !xmp || xmp_size > kMaxMetadataBytes || keep_xmp(xmp, xmp_size, mode, out);
}

bool metadata_output_bytes(const kept_metadata &m, bool jpeg, unsigned char **out, size_t *size) {
  *out = nullptr;
  *size = 0;
  // JPEG: marker, length, signature, data; PNG: length, type, header, data, CRC.
  const size_t exif_head = jpeg ? 4 + 6 : 8;
  const size_t xmp_head = jpeg ? 4 + sizeof kXmpSignature : 8 + sizeof kXmpKeyword + 4;
  const size_t tail = jpeg ? 0 : 4;
  const size_t limit = jpeg ? 65535 + 2 : kMaxMetadataBytes + 64;  // whole segment or chunk
  const size_t exif_n = m.exif_size && exif_head + m.exif_size + tail <= limit
                            ? exif_head + m.exif_size + tail : 0;
  const size_t xmp_n = m.xmp_size && xmp_head + m.xmp_size + tail <= limit
                           ? xmp_head + m.xmp_size + tail : 0;
  if (exif_n + xmp_n == 0) return true;
  unsigned char *b = static_cast<unsigned char *>(VELLUM_MALLOC(exif_n + xmp_n));
  if (!b) return false;
  auto block = [&](unsigned char *at, const char *type, const unsigned char *head, size_t head_n,
                   const unsigned char *body, size_t body_n) {
    const size_t len = head_n + body_n;  // JPEG: the length field counts itself
    unsigned char *q = at;
    if (jpeg) {
      const unsigned char h[4] = {0xFF, 0xE1, uint8_t((len + 2) >> 8), uint8_t(len + 2)};
      memcpy(q, h, 4);
      q += 4;
    } else {
      const unsigned char h[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                                  uint8_t(len)};
      memcpy(q, h, 4);
      memcpy(q + 4, type, 4);
      q += 8;
    }
    if (head_n) memcpy(q, head, head_n);
    memcpy(q + head_n, body, body_n);
    if (!jpeg) {
      const uint32_t crc = png_crc32(at + 4, int(len + 4));
      const unsigned char c[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                                  uint8_t(crc)};
      memcpy(q + len, c, 4);
    }
  };
  if (exif_n)
    block(b, "eXIf", reinterpret_cast<const unsigned char *>("Exif\0\0"), jpeg ? 6 : 0, m.exif,
          m.exif_size);
  if (xmp_n) {
    unsigned char head[sizeof kXmpKeyword + 4] = {};  // keyword, NUL; flag, method, two NULs
    const unsigned char *h = reinterpret_cast<const unsigned char *>(kXmpSignature);
    size_t hn = sizeof kXmpSignature;
    if (!jpeg) {
      memcpy(head, kXmpKeyword, sizeof kXmpKeyword);
      h = head;
      hn = sizeof kXmpKeyword + 4;
    }
    block(b + exif_n, "iTXt", h, hn, m.xmp, m.xmp_size);
  }
  *out = b;
  *size = exif_n + xmp_n;
  return true;
}

void set_kept_orientation(kept_metadata *m, int value) {
  // The kept block is rebuilt here, so its IFD0 is well formed: the header's
  // offset and each 12-byte entry lie within the block.
  const unsigned char *b = m->exif;
  const size_t n = m->exif_size;
  if (!b || n < 8 || value < 1 || value > 8) return;
  const bool little = b[0] == 'I';
  auto u16 = [&](size_t at) {
    return little ? unsigned(b[at] | b[at + 1] << 8) : unsigned(b[at] << 8 | b[at + 1]);
  };
  auto u32 = [&](size_t at) {
    return little ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16
                  : uint32_t(u16(at)) << 16 | uint32_t(u16(at + 2));
  };
  const size_t ifd = u32(4);
  if (ifd > n - 2) return;
  const size_t count = u16(ifd);
  for (size_t k = 0; k < count && ifd + 2 + 12 * (k + 1) <= n; ++k) {
    const size_t e = ifd + 2 + 12 * k;
    if (u16(e) != 0x0112 || u16(e + 2) != 3 || u32(e + 4) != 1) continue;
    m->exif[e + 8] = little ? static_cast<unsigned char>(value) : 0;
    m->exif[e + 9] = little ? 0 : static_cast<unsigned char>(value);
    return;
  }
}

int carried_metadata(bool auto_orient, metadata_mode keep, const unsigned char *data, size_t n,
                     container_meta *meta, color_profile *profile, kept_metadata *kept) {
  if (profile && !meta && !read_color_profile(data, n, profile)) return 0;
  // A container's profile is handed over, not copied.
  if (profile && meta && meta->icc && icc_carries(meta->icc, meta->icc_size)) {
    profile->icc = meta->icc;
    profile->icc_size = meta->icc_size;
    meta->icc = nullptr;
  }
  if (!kept || keep == metadata_mode::none) return 1;
  if (!(meta ? keep_metadata_blocks(meta->exif, meta->exif_size, meta->xmp, meta->xmp_size, keep,
                                    kept)
             : read_kept_metadata(data, n, keep, kept)))
    return 0;
  // Pixels left as stored keep the orientation that turns them upright.
  const int orientation = auto_orient ? 1 : meta ? meta->orientation : exif_orientation(data, n);
  if (orientation > 1) set_kept_orientation(kept, orientation);
  return 1;
}

}  // namespace vellum
