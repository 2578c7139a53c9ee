// Build preparation: lifecycle scripts, model values and dates.
#include "build/build_record.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "model/model_table.h"

const char *const lifecycle_scripts[LIFECYCLE_SCRIPT_COUNT] = {
    "preinst.sh", "install.sh", "remove.sh", "init.sh", "clean.sh", "start.sh", "stop.sh",
};

size_t field_length(const char *field, size_t width)
{
    const void *zero = std::memchr(field, 0, width);
    return zero ? static_cast<size_t>(static_cast<const char *>(zero) - field) : width;
}

void set_field(char *field, size_t width, const char *text)
{
    std::memset(field, 0, width);
    std::memcpy(field, text, field_length(text, width));
}

static int file_exists(const char *path)
{
    struct stat status;
    return stat(path, &status) == 0;
}

int read_source_date_epoch(build_record &record, const char *value)
{
    if (!value)
        return 1;
    // Digits only: no sign, no blanks, no fraction; at most twelve of them.
    int64_t seconds = 0;
    size_t digits = 0;
    for (; value[digits] != '\0'; ++digits) {
        if (value[digits] < '0' || value[digits] > '9' || digits >= 12)
            return 0;
        seconds = seconds * 10 + (value[digits] - '0');
    }
    if (digits == 0 || seconds > LATEST_SOURCE_DATE_EPOCH)
        return 0;
    record.reproducible = 1;
    record.source_date_epoch = seconds;
    return 1;
}

int prepare_build(build_record &record)
{
    for (const char *script : lifecycle_scripts) {
        if (!file_exists(script))
            return 0;
    }
    const model_entry &row = model_table[record.model_index];

    std::snprintf(record.payload_archive_path, sizeof record.payload_archive_path, "../%s",
                  PAYLOAD_ARCHIVE_NAME);
    record.apkg_version = 2;
    record.product_id = row.product_id;
    record.custom_id = row.custom_id;
    record.model_id = row.model_id;

    // A reproducible build takes its date from SOURCE_DATE_EPOCH, in UTC, so that neither the
    // clock nor the builder's time zone changes it.
    time_t now = record.reproducible ? static_cast<time_t>(record.source_date_epoch) : std::time(nullptr);
    struct tm local;
    if (record.reproducible)
        gmtime_r(&now, &local);
    else
        localtime_r(&now, &local);
    // The year is printed as an int so that the buffers below always hold it.
    int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
    char date[32];
    std::snprintf(date, sizeof date, "%04d%02d%02d", year, month, day);
    set_field(record.build_date, sizeof record.build_date, date);
    std::snprintf(date, sizeof date, "%02d%02d%04d", month, day, year);
    set_field(record.name_date, sizeof record.name_date, date);

    std::memcpy(record.header.platform_tag, row.platform_tag, sizeof row.platform_tag);
    record.header.product_id = row.product_id;
    record.header.custom_id = row.custom_id;
    record.header.model_id = row.model_id;
    if (record.signed_flag != 0)
        record.header.is_signed = 1;
    return 1;
}
