// The merging reader: several named readers in a fixed order (lowest level
// first); a level that has the field replaces what the levels below gave.
//
// Threading: as its readers (not safe for concurrent use).
#ifndef VD_TOOLKIT_SCHEMA_FIELD_READER_MULTI_H_
#define VD_TOOLKIT_SCHEMA_FIELD_READER_MULTI_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/schema/field_reader.h"

namespace schema {

class MultiLevelFieldReader final : public FieldReader {
 public:
  using ReaderMap = std::map<std::string, std::shared_ptr<FieldReader>, std::less<>>;

  MultiLevelFieldReader(std::vector<std::string> levels, ReaderMap readers)
      : readers_(std::move(readers)), levels_(std::move(levels)) {}

  ReaderMap readers_;                // a level without an entry is skipped
  std::vector<std::string> levels_;  // lowest first

  // ReadFieldMerge up to the last level. `chain`, when given below, is the
  // resolution of the address against the levels' (common) schema map.
  base::Result<FieldReadResult> ReadField(const Address& address) override;
  // The level `level` alone. "Unknown reader level: %s" when it has no
  // reader; a read error as "Error reading level %s: %s".
  base::Result<FieldReadResult> ReadFieldExact(const Address& address, std::string_view level,
                                               const SchemaChain* chain = nullptr);
  // The levels in order up to and including `level`; the last one whose
  // result exists wins. A read error as "Error reading level %s: %s".
  base::Result<FieldReadResult> ReadFieldMerge(const Address& address, std::string_view level,
                                               const SchemaChain* chain = nullptr);
  // ReadFieldMerge up to the last level, with `chain` handed to every level.
  base::Result<FieldReadResult> ReadResolvedField(const Address& address,
                                                  const SchemaChain& chain) override;
};

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_FIELD_READER_MULTI_H_
