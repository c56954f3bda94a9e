// The configuration reader: typed values from a ResourceConfig. The
// configuration holds a set as a list in the user's order while set
// addresses use element codes, so the reader hashes a configured set to map
// codes to positions ("indexMaps") and reads the element at its position.
//
// Threading: not safe for concurrent use (indexMaps is filled while reading).
#ifndef VD_HELPER_SCHEMA_FIELD_READER_CONFIG_H_
#define VD_HELPER_SCHEMA_FIELD_READER_CONFIG_H_

#include <map>
#include <string>

#include "helper/schema/field_reader.h"
#include "records/records.h"

namespace schema {

class ConfigFieldReader final : public FieldReader {
 public:
  // `config` (null reads as an empty configuration) and `schema` must
  // outlive the reader.
  ConfigFieldReader(const records::ResourceConfig* config, const schemaMap* schema)
      : Config(config), Schema(schema) {}

  const records::ResourceConfig* Config;
  const schemaMap* Schema;

  // Reads `address`, translating set codes to configuration positions. The
  // empty address reads the whole configuration as a record.
  base::Result<FieldReadResult> ReadField(const Address& address) override;
  // As ReadField, and leaves the translated positions in `address` (a code
  // segment replaced by the decimal position of its element).
  base::Result<FieldReadResult> ReadFieldTranslating(Address* address);

 private:
  friend class nestedConfigFieldReader;

  base::Result<FieldReadResult> readField(Address& address, bool nested);
  base::Result<FieldReadResult> readPrimitive(const Address& address, const schema::Schema& schema);
  base::Result<FieldReadResult> readMap(const Address& address, const schema::Schema& schema);
  base::Result<FieldReadResult> readSet(const Address& address, const schema::Schema& schema);
  bool hasComputedSubKeys(const std::string& key, const schema::Schema& schema) const;
  const records::ResourceConfig& config() const;

  // Per set key: element code to position in the configured list. Rebuilt
  // whenever that set is read.
  std::map<std::string, std::map<std::string, int64_t>, std::less<>> indexMaps;
};

// Reads through a ConfigFieldReader without set-code translation: the parts
// of a list, set or record read at configuration positions.
class nestedConfigFieldReader final : public FieldReader {
 public:
  explicit nestedConfigFieldReader(ConfigFieldReader* reader) : Reader(reader) {}
  ConfigFieldReader* Reader;

  base::Result<FieldReadResult> ReadField(const Address& address) override;
};

}  // namespace schema

#endif  // VD_HELPER_SCHEMA_FIELD_READER_CONFIG_H_
