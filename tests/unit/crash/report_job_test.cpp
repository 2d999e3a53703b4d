#include "crash/report_job.h"

#include <gtest/gtest.h>

#include <string>

namespace reporter {
namespace {

}  // namespace
}  // namespace reporter
