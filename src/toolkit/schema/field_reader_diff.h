// The diff reader: what its Source reader gives, changed by the attribute
// diffs of an InstanceDiff (the planned change laid over state and
// configuration).
//
// Threading: not safe for concurrent use; the diff must not change while it
// is read.
#ifndef VD_TOOLKIT_SCHEMA_FIELD_READER_DIFF_H_
#define VD_TOOLKIT_SCHEMA_FIELD_READER_DIFF_H_

#include <memory>

#include "toolkit/schema/field_reader.h"
#include "records/records.h"

namespace schema {

class DiffFieldReader final : public FieldReader, private SourceReads {
 public:
  // `diff` (null: no changes) and `schema` must outlive the reader.
  DiffFieldReader(const records::InstanceDiff* diff, std::shared_ptr<FieldReader> source,
                  const SchemaMap* schema)
      : diff_(diff), source_(std::move(source)), schema_(schema) {}

  const records::InstanceDiff* diff_;
  std::shared_ptr<FieldReader> source_;  // may be null: nothing under the diff
  const SchemaMap* schema_;
  // Set when Source resolves addresses against Schema too: reads of the
  // source then take the resolution already made here.
  bool SourceSharesSchema = false;

  base::Result<FieldReadResult> ReadField(const Address& address) override;
  // `chain` must be the resolution of `address` against Schema.
  base::Result<FieldReadResult> ReadResolvedField(const Address& address,
                                                  const SchemaChain& chain) override;

 private:
  base::Result<FieldReadResult> ReadSource(const Address& address);
  base::Result<FieldReadResult> ReadPrimitive(const Address& address,
                                              const schema::Schema& schema) override;
  base::Result<FieldReadResult> ReadMap(const Address& address,
                                        const schema::Schema& schema) override;
  base::Result<FieldReadResult> ReadSet(const Address& address,
                                        const schema::Schema& schema) override;
  const records::AttrDiffMap& attributes() const;

  MapFinger<records::AttrDiffMap> finger_;  // over attributes(), which do not change
};

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_FIELD_READER_DIFF_H_
