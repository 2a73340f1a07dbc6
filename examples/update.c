/* update: a firmware update through the Quillmere session API.
 *   update DEVICE-PATH FILE.hex   the device at DEVICE-PATH (a sim: path works too)
 *   update FILE.hex               the attached bootloader (refused when there are several) */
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
    qm_session* session = NULL;
    qm_status status;
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: update [DEVICE-PATH] FILE.hex\n");
        return 2;
    }

    if (argc == 3) {
        status = qm_open(argv[1], &session, error, sizeof error);
    } else {
        const qm_match any = QM_INIT(qm_match); /* no criterion: the one attached bootloader */
        status = qm_open_match(&any, &session, error, sizeof error);
    }
    if (status != QM_OK) {
        fprintf(stderr, "update: %s\n", error);
        return 1;
    }
    qm_set_progress(session, show, NULL);

    {
        qm_update_options options = QM_INIT(qm_update_options);
        options.waits = QM_WAITS_READY; /* wait only as long as the device needs */
        status = qm_update(session, file, &options, NULL);
        if (status != QM_OK)
            fprintf(stderr, "update: %s: %s\n", qm_status_name(status), qm_last_error(session));
        else
            printf("firmware updated\n");
        qm_close(session);
        return status == QM_OK ? 0 : 1;
    }
}
