// The document reader's entry: the host starts it beside itself (see
// context/document_reader/reader_protocol.hpp).
#include "context/document_reader/document_reader.hpp"

int main(int argc, char** argv) { return tolvaranix::document_reader::serve(argc, argv); }
