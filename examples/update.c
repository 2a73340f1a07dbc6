/* update: a firmware update through the Quillmere session API.
 *   update DEVICE-PATH FILE.hex   the device at DEVICE-PATH (a sim: path works too)
 *   update FILE.hex               the first attached bootloader */
#include <quillmere/session.h>

#include <stdio.h>

static void show(void* context, qm_stage stage, uint64_t done, uint64_t total) {
    (void)context;
    if ((stage == QM_STAGE_PROGRAM || stage == QM_STAGE_VERIFY) && total > 0 && done == total)
        printf("%s: %llu bytes\n", stage == QM_STAGE_PROGRAM ? "programmed" : "verified",
               (unsigned long long)total);
}

int main(int argc, char** argv) {
    char error[256];
    const char* file = argv[argc - 1];
    const char* path = argc == 3 ? argv[1] : NULL;
    qm_device_list* list = NULL;
    qm_session* session = NULL;
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: update [DEVICE-PATH] FILE.hex\n");
        return 2;
    }

    if (!path) {  /* the first attached bootloader */
        if (qm_list_devices(QM_LIST_ATTACHED, &list, error, sizeof error) != QM_OK) {
            fprintf(stderr, "update: %s\n", error);
            return 1;
        }
        if (qm_device_list_count(list) == 0) {
            fprintf(stderr, "update: no bootloader device is attached\n");
            qm_device_list_free(list);
            return 1;
        }
        path = qm_device_list_item(list, 0)->path;
    }

    if (qm_open(path, &session, error, sizeof error) != QM_OK) {
        fprintf(stderr, "update: %s\n", error);
        qm_device_list_free(list);
        return 1;
    }
    qm_device_list_free(list);  /* the session keeps its own copy of the path */
    qm_set_progress(session, show, NULL);

    {
        const qm_update_options options = {QM_WAITS_READY, 0}; /* wait only as long as the device needs */
        const qm_status status = qm_update(session, file, &options, NULL);
        if (status != QM_OK)
            fprintf(stderr, "update: %s: %s\n", qm_status_name(status), qm_last_error(session));
        else
            printf("firmware updated\n");
        qm_close(session);
        return status == QM_OK ? 0 : 1;
    }
}
