// Photo metadata carried from an input to its output: the EXIF block and the
// XMP packet, cut down to what the `metadata` setting keeps.
//
//   none              nothing (the default)
//   copyright         EXIF Artist, Copyright (IFD0) and DateTimeOriginal
//                     (Exif IFD); XMP dc:rights, dc:creator and every
//                     xmpRights: property, in a new packet of their own
//   all_but_location  all EXIF and XMP but the GPS IFD, XMP exif:GPS*
//                     properties and the maker note
//   all               all EXIF and XMP but the maker note
//
// In every kept set the Orientation (EXIF 0x0112, XMP tiff:Orientation) is
// written as 1, since the pixels are turned upright when decoded, and the
// thumbnail (IFD1 and its JPEG) is dropped. The EXIF block is rebuilt from
// the tags kept, so no offset of the input survives; the tags that point at
// data of their own (strips, tiles, sub-IFDs other than Exif, GPS and
// Interop, the TIFF-embedded XMP and profile) are left out. The maker note
// is left out in `all` too: its inner offsets are relative to places that
// its vendor chooses (often the input's TIFF header), which a rebuild moves,
// so a copy would carry a maker note that reads as garbage.
//
// Everything is read inside the bytes given, with every offset, count and
// size checked; an IFD reached twice ends the reading. Metadata that does not
// parse is dropped, never an error.
#ifndef VELLUM_METADATA_H
#define VELLUM_METADATA_H

#include <cstddef>

#include "hooks.h"

namespace vellum {

enum class metadata_mode { none, copyright, all_but_location, all };

// Larger EXIF blocks and XMP packets are not read (a JPEG segment holds at
// most 64 KiB; a PNG chunk could hold more).
constexpr size_t kMaxMetadataBytes = size_t(1) << 20;

// Metadata carried from an input to its output: a TIFF-structured EXIF block
// (starting "II*\0" or "MM\0*", without the "Exif\0\0" prefix) and an XMP
// packet (UTF-8 XML), each possibly empty.
struct kept_metadata {
  unsigned char *exif = nullptr;
  size_t exif_size = 0;
  unsigned char *xmp = nullptr;
  size_t xmp_size = 0;
  kept_metadata() = default;
  ~kept_metadata() {
    VELLUM_FREE(exif);
    VELLUM_FREE(xmp);
  }
  kept_metadata(const kept_metadata &) = delete;
  kept_metadata &operator=(const kept_metadata &) = delete;
};

// Reads the metadata of a JPEG (APP1 "Exif\0\0" and APP1
// "http://ns.adobe.com/xap/1.0/\0") or PNG (eXIf chunk; iTXt keyword
// "XML:com.adobe.xmp") file given as its whole bytes, and keeps what `mode`
// keeps. Other files have none. Returns false only when memory runs out;
// malformed metadata is dropped (kept empty), never an error.
bool read_kept_metadata(const unsigned char *data, size_t size, metadata_mode mode,
                        kept_metadata *out);

// Keeps what `mode` keeps of an EXIF block (TIFF-structured, as a container
// format carries it) and an XMP packet, either possibly NULL. Returns false
// only when memory runs out.
bool keep_metadata_blocks(const unsigned char *exif, size_t exif_size, const unsigned char *xmp,
                          size_t xmp_size, metadata_mode mode, kept_metadata *out);

// The input's whole EXIF block (TIFF-structured), as read for a template.
struct exif_copy {
  unsigned char *p = nullptr;
  size_t n = 0;
  exif_copy() = default;
  ~exif_copy() { VELLUM_FREE(p); }
  exif_copy(const exif_copy &) = delete;
  exif_copy &operator=(const exif_copy &) = delete;
};

// Copies the first EXIF block of a JPEG (APP1 "Exif\0\0") or PNG (eXIf) file,
// or the block a container gave (either may be NULL), into *out (left empty
// when there is none or it is over kMaxMetadataBytes). Returns false only
// when memory runs out.
bool copy_exif_block(const unsigned char *data, size_t size, exif_copy *out);
bool copy_exif(const unsigned char *exif, size_t exif_size, exif_copy *out);

// The bytes to insert into an output stream: for a JPEG, an APP1 Exif
// segment and an APP1 XMP segment (each within the 65535-byte segment limit:
// a larger one is dropped); for a PNG, an eXIf chunk and an uncompressed
// iTXt "XML:com.adobe.xmp" chunk. A new heap block in *out (NULL and 0 when
// there is nothing), freed with VELLUM_FREE. Returns false only when memory
// runs out.
bool metadata_output_bytes(const kept_metadata &m, bool jpeg, unsigned char **out, size_t *size);

// Sets the kept EXIF Orientation (written as 1) to `value`: for pixels left
// as they were stored, which the orientation must still turn upright.
void set_kept_orientation(kept_metadata *m, int value);

struct color_profile;
struct container_meta;

// The colour profile and the metadata that an input carries to its output,
// read the same way by the whole pipeline and by the band runs: from a
// container's blocks where `meta` is given (its profile handed over to
// `profile` when it is one to carry; `data` is not read), else from the
// file's n bytes at `data` (JPEG or PNG; other files carry none). `kept`
// gets what `keep` keeps, and when the pixels are left as stored
// (auto_orient false) the orientation that turns them upright. `profile` or
// `kept` may be NULL (not read); both come empty. Returns 1, or 0 when
// memory runs out.
int carried_metadata(bool auto_orient, metadata_mode keep, const unsigned char *data, size_t n,
                     container_meta *meta, color_profile *profile, kept_metadata *kept);

}  // namespace vellum

#endif
