// Playbooks at the ERP: the list of a station and the export of one document.
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "erp/erp.h"
#include "erp/session.h"
#include "zel/record.h"

namespace erp {

using internal::Check;
using internal::IsRecord;
using nlohmann::json;
using zel::ReadField;

void to_json(json& j, const Book& book) {
  // The console wants the number as text.
  j = json{{"key", std::to_string(book.ID)}, {"title", book.Name}};
}

void from_json(const json& j, Book& book) {
  if (!IsRecord(j, "Book")) return;
  ReadField(j, "id", book.ID);
  ReadField(j, "name", book.Name);
}

std::optional<std::vector<Book>> GetPlayBooks(std::string_view station) {
  std::optional<std::vector<Book>> books;
  Check(exec(request("GET", "/api/pl/script", {{"t", {""}}, {"station", {std::string(station)}}}),
             [&](const json& data) {
               if (!data.is_null()) books = data.get<std::vector<Book>>();
             }));
  return books;
}

act::Error GetPlayBook(std::string_view id, const httpc::BodySink& sink) {
  return internal::Download("/api/pl/script/export", "id", id, sink);
}

}  // namespace erp
