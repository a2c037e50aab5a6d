#include "context/pdf_ocr/ocr_test_environment.hpp"
