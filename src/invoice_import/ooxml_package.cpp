// The OOXML package around XLSX and XLSB workbooks: relationship parts and
// the part names they lead to.
#include <pugixml.hpp>

#include "invoice_import/ooxml.hpp"

namespace vpos {

namespace {

// A relationship target resolved against the folder of the part that names
// it: "worksheets/sheet1.xml" from xl/workbook.xml is xl/worksheets/sheet1.xml,
// "/xl/x.xml" is absolute, ".." climbs.
std::string resolve_target(std::string_view from_dir, std::string_view target) {
  std::string path =
      target.starts_with('/') ? std::string(target.substr(1)) : std::string(from_dir) + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string seg = path.substr(start, slash - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    start = slash + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

std::string dir_of(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

}  // namespace

std::string_view ooxml_local_name(const char* qname) {
  std::string_view s(qname);
  size_t colon = s.find(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

std::string_view ooxml_attribute(pugi::xml_node node, std::string_view local, bool prefixed) {
  for (pugi::xml_attribute a : node.attributes()) {
    std::string_view name(a.name());
    bool has_prefix = name.find(':') != std::string_view::npos;
    if (has_prefix == prefixed && ooxml_local_name(a.name()) == local) return a.value();
  }
  return {};
}

bool ends_with_type(std::string_view type, std::string_view kind) {
  return type.size() > kind.size() && type.ends_with(kind) && type[type.size() - kind.size() - 1] == '/';
}

Result<Relationships> relationships(ZipArchive& zip, const std::string& part) {
  std::string dir = dir_of(part);
  std::string rels_name = dir + "_rels/" + part.substr(dir.size()) + ".rels";
  Relationships out;
  VPOS_TRY_ASSIGN(auto text, zip.read(rels_name));
  if (!text) return out;
  pugi::xml_document doc;
  if (auto r = doc.load_buffer(text->data(), text->size(), pugi::parse_default); !r)
    return fail("the part " + rels_name + " is not well-formed XML: " + r.description());
  for (pugi::xml_node rel : doc.document_element().children()) {
    if (ooxml_local_name(rel.name()) != "Relationship") continue;
    if (ooxml_attribute(rel, "TargetMode") == "External") continue;
    out[std::string(ooxml_attribute(rel, "Id"))] = {std::string(ooxml_attribute(rel, "Type")),
                                                    resolve_target(dir, ooxml_attribute(rel, "Target"))};
  }
  return out;
}

Result<std::string> package_main_part(ZipArchive& zip, std::string fallback) {
  VPOS_TRY_ASSIGN(auto package, relationships(zip, ""));
  for (const auto& [id, rel] : package)
    if (ends_with_type(rel.type, "officeDocument")) fallback = rel.target;
  return fallback;
}

Result<InvoiceRows> read_package_sheets(ZipArchive& zip, const std::string& workbook,
                                        const std::vector<PackageSheet>& sheets, const PackageSheetReader& read_sheet,
                                        const PackageStringsReader& read_strings) {
  auto rels = relationships(zip, workbook);
  if (!rels) return wrap("Read invoice workbook", rels.error());
  std::string shared_part;
  for (const auto& [id, rel] : *rels)
    if (ends_with_type(rel.type, "sharedStrings")) shared_part = rel.target;

  DocumentGrids grids;
  for (const PackageSheet& sheet : sheets) {
    auto sheet_error = [&](const Error& e) { return std::unexpected(sheet_failure(sheet.name, e)); };
    auto rel = rels->find(sheet.rel_id);
    if (rel == rels->end()) return sheet_error(Error{"the workbook names no part for it"});
    SheetGrid& grid = grids.next_sheet();
    if (!ends_with_type(rel->second.type, "worksheet")) continue;
    auto source = zip.stream(rel->second.target);
    if (!source) return sheet_error(source.error());
    if (!*source) return sheet_error(Error{"the file holds no part " + rel->second.target});
    if (auto r = read_sheet(std::move(**source), grid); !r) return sheet_error(r.error());
    if (auto r = grids.close_sheet(); !r) return sheet_error(r.error());
  }
  auto strings = read_strings(shared_part, grids.shared_indices());
  if (!strings) return fail("Read invoice sheet: " + strings.error().message);
  return grids.rows(&*strings);
}

}  // namespace vpos
