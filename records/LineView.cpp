#include "records/LineView.h"

#include "records/RecordDatabase.h"

namespace vireo::records {

LineView ReadLineView(RecordDatabase&, const LineSpan& span) {
  LineView view;
  view.Span = span;
  return view;
}

std::vector<BoardRecord> RecordsOfSerial(RecordDatabase&, const std::string&) { return {}; }
std::vector<BoardRecord> RecordsOfId(RecordDatabase&, const std::string&) { return {}; }

std::string LineViewJson(const LineView&) { return "{\"stations\":[],\"failures\":[]}"; }
std::string LineRecordsJson(const std::vector<BoardRecord>&) { return "{\"records\":[]}"; }

}  // namespace vireo::records
