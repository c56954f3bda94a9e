// The configuration reader: typed values from a ResourceConfig. The
// configuration holds a set as a list in the user's order while set
// addresses use element codes, so the reader hashes a configured set to map
// codes to positions ("indexMaps") and reads the element at its position.
//
// The reader keeps what it learns about the configuration (those positions,
// which top-level values hold no unknown value), so the configuration must
// not change while the reader lives.
//
// Threading: not safe for concurrent use (the caches are filled while
// reading).
#ifndef VD_TOOLKIT_SCHEMA_FIELD_READER_CONFIG_H_
#define VD_TOOLKIT_SCHEMA_FIELD_READER_CONFIG_H_

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "toolkit/schema/field_reader.h"
#include "records/records.h"

namespace schema {

class ConfigFieldReader final : public FieldReader, private SourceReads {
 public:
  // `config` (null reads as an empty configuration) and `schema` must
  // outlive the reader.
  ConfigFieldReader(const records::ResourceConfig* config, const SchemaMap* schema)
      : config_(config), schema_(schema) {}

  const records::ResourceConfig* config_;
  const SchemaMap* schema_;

  // Reads `address`, translating set codes to configuration positions. The
  // empty address reads the whole configuration as a record.
  base::Result<FieldReadResult> ReadField(const Address& address) override;
  // `chain` must be the resolution of `address` against Schema.
  base::Result<FieldReadResult> ReadResolvedField(const Address& address,
                                                  const SchemaChain& chain) override;
  // As ReadField, and leaves the translated positions in `address` (a code
  // segment replaced by the decimal position of its element).
  base::Result<FieldReadResult> ReadFieldTranslating(Address* address);

 private:
  friend class NestedConfigFieldReader;

  // Reads `address` (its set codes already positions) resolved to `chain`.
  base::Result<FieldReadResult> ReadResolved(const Address& address, const SchemaChain& chain);
  // Replaces each set element code in `address` by the element's position;
  // false when an element or its set is not configured. `chain` is the
  // resolution of `address`.
  base::Result<bool> Translate(Address& address, const SchemaChain& chain);
  base::Result<FieldReadResult> ReadPrimitive(const Address& address,
                                              const schema::Schema& schema) override;
  base::Result<FieldReadResult> ReadMap(const Address& address,
                                        const schema::Schema& schema) override;
  base::Result<FieldReadResult> ReadSet(const Address& address,
                                        const schema::Schema& schema) override;
  bool HasComputedSubKeys(const std::string& key, const schema::Schema& schema) const;
  const records::ResourceConfig& config() const;

  // config().IsComputed(key) for a `key` strictly below the top-level field
  // `top`: false without a lookup when KnownBelow(top).
  bool IsComputedBelow(std::string_view top, const std::string& key);
  // Whether no key strictly below the top-level field `top` can be computed:
  // its configured value is found, is no text (a text would send a lookup
  // below it back to the top level) and holds no unknown value.
  bool KnownBelow(std::string_view top);

  // Per set key: element code to position in the configured list. Rebuilt
  // whenever that set is read.
  std::map<std::string, std::unordered_map<std::string, int64_t>, std::less<>> index_maps_;
  // KnownBelow's answers by top-level field.
  std::map<std::string, bool, std::less<>> known_below_;
  // ReadResolvedField's translated address, kept for its storage; in use
  // while translating_.
  Address translate_scratch_;
  bool translating_ = false;
};

// Reads through a ConfigFieldReader without set-code translation: the parts
// of a list, set or record read at configuration positions.
class NestedConfigFieldReader final : public FieldReader {
 public:
  explicit NestedConfigFieldReader(ConfigFieldReader* reader) : reader_(reader) {}
  ConfigFieldReader* reader_;

  base::Result<FieldReadResult> ReadField(const Address& address) override;
  // `chain` must be the resolution of `address` against the reader's Schema.
  base::Result<FieldReadResult> ReadResolvedField(const Address& address,
                                                  const SchemaChain& chain) override;
};

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_FIELD_READER_CONFIG_H_
