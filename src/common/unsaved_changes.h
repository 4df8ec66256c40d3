// The changes a shared record of the run (the profiles, the plug-in settings) has not yet written to its
// file. A save writes the changes, not the record: each is applied to the file as it stands at that
// moment, so a second running copy that saved in between keeps what it saved.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/config_file.h"
#include "common/result.h"

namespace velmora {

// One change: a profile saved, a name removed, a setting set. Applying one twice gives what once does.
template <typename Record>
using RecordChange = std::function<void(Record&)>;

// How one record is kept in its file.
template <typename Record>
struct RecordFile {
    std::filesystem::path path;
    // The record the file holds at the moment of the save, or why the save cannot go on.
    std::function<Result<Record>(const config_file::Current&)> current;
    // The file's text of a record.
    std::function<Result<std::string>(const Record&)> text;
    // The message of a failed write.
    std::function<std::string(const config_file::WriteFailure&)> message;
    config_file::ReplaceOptions options = {};
};

// Applies `changes`, oldest first, to the record the file holds at this moment and writes the result,
// all under the lock of the file's folder (config_file::update). Answers the record as written.
template <typename Record>
Result<Record> save_changes(const RecordFile<Record>& file,
                            const std::vector<RecordChange<Record>>& changes) {
    Record written;
    auto write = [&](const config_file::Current& current) -> Result<std::string> {
        Result<Record> record = file.current(current);
        if (!record) return err(record.error());
        for (const auto& change : changes) change(*record);
        Result<std::string> text = file.text(*record);
        if (text) written = std::move(*record);
        return text;
    };
    if (auto failed = config_file::update(file.path, write, file.options)) return err(file.message(*failed));
    return written;
}

template <typename Record>
class UnsavedChanges {
  public:
    // Makes `change` in `record`, then has `save` write every change not yet written, oldest first.
    // `save` answers the record as written; it becomes `record`. When it fails, the change stays in
    // `record` and is written with the next one. The caller holds the record's lock.
    template <typename Save>
    Status apply(Record& record, RecordChange<Record> change, Save&& save) {
        change(record);
        changes_.push_back(std::move(change));
        Result<Record> written = save(changes_, record);
        if (!written) return err(written.error());
        record = std::move(*written);
        changes_.clear();
        return ok_status();
    }

  private:
    std::vector<RecordChange<Record>> changes_;
};

}  // namespace velmora
