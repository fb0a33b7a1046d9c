// The event log reader on arbitrary bytes: it never reads outside its input,
// every byte ends up in a frame, a damaged stretch or the kept-back rest,
// and feeding the bytes in two pieces finds the same entries as feeding
// them whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/eventlog.h"

using namespace portvane::eventlog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::vector<Record> whole;
  std::vector<Damage> whole_damage;
  LogScanner a;
  a.Feed(bytes, &whole, &whole_damage);

  // Frames, damaged stretches and the kept-back rest cover the input once.
  uint64_t covered = a.pending();
  for (const Damage& d : whole_damage) {
    if (d.length == 0 || d.offset + d.length > size) std::abort();
    covered += d.length;
  }
  for (const Record& r : whole) {
    if (r.offset + kFrameHeaderSize > size) std::abort();
    covered += data[r.offset + 4] | (data[r.offset + 5] << 8);
    // Rendering any entry in both languages stays in bounds.
    for (Lang lang : {Lang::kEnglish, Lang::kGerman})
      (void)Render(r.source, r.message_id, lang, r.strings);
  }
  if (covered != size) std::abort();

  // The same bytes in two pieces, split where the first byte says.
  const size_t split = size ? data[0] % (size + 1) : 0;
  std::vector<Record> pieces;
  std::vector<Damage> pieces_damage;
  LogScanner b;
  b.Feed(bytes.substr(0, split), &pieces, &pieces_damage);
  b.Feed(bytes.substr(split), &pieces, &pieces_damage);
  if (pieces.size() != whole.size()) std::abort();
  for (size_t i = 0; i < whole.size(); ++i)
    if (pieces[i].offset != whole[i].offset || pieces[i].unique_value != whole[i].unique_value ||
        pieces[i].strings != whole[i].strings)
      std::abort();
  if (b.pending() != a.pending()) std::abort();
  return 0;
}
