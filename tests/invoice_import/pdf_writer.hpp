// A small PDF writer for the invoice reader's tests and benchmark: pages of
// text lines in Courier.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vpos::testing {

// The body of objects (numbered from 1) and its cross-reference table.
inline std::string pdf_file(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// head, then piece repeated until at least `size` bytes, then tail: deflated.
inline std::string deflate_repeated(std::string_view head, std::string_view piece, size_t size, std::string_view tail) {
  z_stream z{};
  deflateInit(&z, 9);
  std::string out(1 << 16, '\0'), deflated;
  auto feed = [&](std::string_view bytes, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      deflated.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  std::string chunk;
  while (chunk.size() < (1 << 16)) chunk += piece;
  for (size_t done = 0; done < size; done += chunk.size()) feed(chunk, Z_NO_FLUSH);
  feed(tail, Z_FINISH);
  deflateEnd(&z);
  return deflated;
}

inline std::string deflated_stream(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " /Filter /FlateDecode >>\nstream\n" + data +
         "\nendstream";
}

// A PDF of one page whose content stream, deflated to under 1 MB, inflates
// to about `inflated` bytes: one array operand of numbers, which a reader
// holds whole until the array closes.
inline std::string make_pdf_bomb(size_t inflated) {
  return pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                   "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
                   ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1200 842] /Resources << /Font << /F1 3 0 R >> >> "
                    "/Contents 5 0 R >>"),  // one object over two lines
                   deflated_stream("", deflate_repeated("BT /F1 8 Tf 10 800 Td [", "(x) 1 ", inflated, "] TJ ET\n"))});
}

// A PDF of one page that shows `text`, whose content stream is padded with
// comment lines to inflate to about `content_bytes`, and whose resources
// hold an image inflating to `image_bytes` (none when 0) that it never draws.
inline std::string make_padded_pdf(const std::string& text, size_t content_bytes, size_t image_bytes = 0) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1200 842] /Resources << /Font << /F1 3 0 R >>" +
          std::string(image_bytes ? " /XObject << /Im1 6 0 R >>" : "") + " >> /Contents 5 0 R >>",
      deflated_stream("", deflate_repeated("BT /F1 8 Tf 10 800 Td (" + text + ") Tj ET\n",
                                           "%" + std::string(62, ' ') + "\n", content_bytes, ""))};
  if (image_bytes) {
    const size_t side = 4096, rows = (image_bytes + side - 1) / side;
    objects.push_back(deflated_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " +
                                          std::to_string(rows) + " /ColorSpace /DeviceGray /BitsPerComponent 8",
                                      deflate_repeated("", std::string(side, '\0'), rows * side, "")));
  }
  return pdf_file(objects);
}

// A PDF of pages of text lines in Courier, as a plain generator would write
// it: one content stream per page, a cross-reference table with the real
// offsets.
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects;  // bodies, numbered from 1
  const size_t font = 3;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("");  // the page tree, filled in below
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  std::string kids;
  for (const auto& lines : pages) {
    std::string content = "BT /F1 8 Tf 10 800 Td 10 TL\n";
    for (const std::string& line : lines) {
      std::string esc;
      for (char c : line) {
        if (c == '(' || c == ')' || c == '\\') esc += '\\';
        esc += c;
      }
      content += "(" + esc + ") Tj T*\n";
    }
    content += "ET";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    size_t content_no = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1200 842] /Resources << /Font << /F1 " +
                      std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(content_no) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return pdf_file(objects);
}

}  // namespace vpos::testing
