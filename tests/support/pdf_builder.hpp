// Small PDF files made in code for tests and benchmarks: numbered objects, a
// classic cross-reference table, streams stored as given (callers compress
// them when a test needs a filter).
#pragma once

#include <string>
#include <vector>

namespace tolvaranix::testing {

inline std::string pdf_ref(int number) { return std::to_string(number) + " 0 R"; }

// A literal string for page content, with the three special bytes escaped.
inline std::string pdf_literal(const std::string& text) {
    std::string out = "(";
    for (char c : text) {
        if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + ")";
}

class PdfBuilder {
public:
    // A number for an object whose body is given later with set().
    int reserve() {
        bodies_.emplace_back();
        return static_cast<int>(bodies_.size());
    }
    int add(std::string body) {
        const int n = reserve();
        set(n, std::move(body));
        return n;
    }
    void set(int number, std::string body) { bodies_[static_cast<std::size_t>(number - 1)] = std::move(body); }
    // `dict` holds the entries without "<<" ">>"; /Length is added.
    int add_stream(const std::string& dict, const std::string& data) {
        return add("<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
    }

    // A page tree of one level: each page has its content and, unless
    // empty, its own resources; the tree node holds `tree_resources`.
    struct Page {
        std::string content;
        std::string resources;  // "<< … >>" or "" for none of its own
    };
    int add_pages(const std::vector<Page>& pages, const std::string& tree_resources = "") {
        const int tree = reserve();
        std::string kids;
        for (const auto& page : pages) {
            const int content = add_stream("", page.content);
            std::string dict = "<< /Type /Page /Parent " + pdf_ref(tree) + " /MediaBox [0 0 612 792] /Contents " +
                               pdf_ref(content);
            if (!page.resources.empty()) dict += " /Resources " + page.resources;
            kids += pdf_ref(add(dict + " >>")) + " ";
        }
        std::string node = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size());
        if (!tree_resources.empty()) node += " /Resources " + tree_resources;
        set(tree, node + " >>");
        return add("<< /Type /Catalog /Pages " + pdf_ref(tree) + " >>");
    }

    std::string finish(int catalog) const {
        std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < bodies_.size(); ++i) {
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + bodies_[i] + "\nendobj\n";
        }
        const std::size_t xref = out.size();
        out += "xref\n0 " + std::to_string(bodies_.size() + 1) + "\n0000000000 65535 f \n";
        for (std::size_t offset : offsets) {
            std::string digits = std::to_string(offset);
            out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
        }
        out += "trailer\n<< /Size " + std::to_string(bodies_.size() + 1) + " /Root " + pdf_ref(catalog) +
               " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

private:
    std::vector<std::string> bodies_;
};

// A PDF whose pages show the given texts in Helvetica, one line each.
inline std::string text_pdf(const std::vector<std::string>& page_texts) {
    PdfBuilder pdf;
    const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::vector<PdfBuilder::Page> pages;
    for (const auto& text : page_texts)
        pages.push_back({"BT /F1 12 Tf 72 720 Td " + pdf_literal(text) + " Tj ET",
                         "<< /Font << /F1 " + pdf_ref(font) + " >> >>"});
    return pdf.finish(pdf.add_pages(pages));
}

}  // namespace tolvaranix::testing
