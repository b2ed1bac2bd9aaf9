// Device serial numbers: model code, batch code and a five-digit sequence joined by dashes
// ("KVS2TMD05-23A1-00001"), optionally followed by a dash and an ISO/IEC 7064 MOD 37-2
// check character ("TR9-25A07-00042-S").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "act/error.h"

namespace factory {

// A parsed serial number. A plain value: copy it freely, use one object per thread.
// The fields are set only by Parse and ParseX; the zero record is two empty texts and 0.
class SN {
 public:
  // Reads the plain form: white space around it is dropped and the text is upper-cased, so
  // " kvs2tmd05-23a1-1 " reads. The model is everything before the last two dash-separated
  // groups; the batch is 4 or 5 of "0-9AB", the sequence 1 to 5 digits. There is no check
  // character: a checked text reads with the check character as sequence.
  //
  // Errors: "invalid serial" (the record is unchanged), "serial sequence overflow",
  // "serial must not exceed 64 characters" (the record then holds what was read; discard
  // it).
  act::Error Parse(std::string_view text);
  // Reads the strict form, optionally checked: no case folding, a batch of two digits, one of
  // "0-9AB" and one or two digits, a sequence of exactly five digits, then an optional "-"
  // and check character, which must equal Mod372().
  //
  // Errors as Parse, and "ISO/IEC 7064 checksum failure".
  act::Error ParseX(std::string_view text);

  // The canonical form "%s-%s-%05d" of model, batch and sequence, upper case; at most 64
  // characters after a successful parse.
  std::string String() const;
  // The checked form: String() + "-" + Mod372().
  std::string StringX() const;
  // The ISO/IEC 7064 MOD 37-2 check character ("0"-"9", "A"-"Z" or "*") of String(), over
  // its digits and letters only.
  char Mod372() const;

  const std::string& Model() const { return model_; }
  const std::string& Batch() const { return batch_; }
  std::int64_t Sequence() const { return seq_; }

 private:
  act::Error Store(std::string_view model, std::string_view batch, std::string_view seq);
  std::size_t CanonicalSize() const;

  std::string model_;
  std::string batch_;
  std::int64_t seq_ = 0;
};

}  // namespace factory
