/* A DLL planted beside a program under the name of a system DLL (hid.dll,
   cfgmgr32.dll), with the functions the program resolves in it. A program
   that loads it by a bare name from its own folder gets this one. */
#include <windows.h>

__declspec(dllexport) BOOLEAN WINAPI HidD_GetAttributes(HANDLE h, void* attributes) {
    (void)h;
    (void)attributes;
    return FALSE;
}
__declspec(dllexport) BOOLEAN WINAPI HidD_GetSerialNumberString(HANDLE h, void* text, ULONG bytes) {
    (void)h;
    (void)text;
    (void)bytes;
    return FALSE;
}
__declspec(dllexport) DWORD WINAPI CM_Get_Parent(DWORD* parent, DWORD node, ULONG flags) {
    (void)parent;
    (void)node;
    (void)flags;
    return 1;
}
__declspec(dllexport) DWORD WINAPI CM_Get_DevNode_Registry_PropertyW(DWORD node, ULONG property, PULONG type,
                                                                     PVOID buffer, PULONG bytes, ULONG flags) {
    (void)node;
    (void)property;
    (void)type;
    (void)buffer;
    (void)bytes;
    (void)flags;
    return 1;
}
