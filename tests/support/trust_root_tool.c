/* Puts a certificate into, or takes it out of, the trusted root store of the
 * machine as this Wine prefix holds it (the LocalMachine "Root" system
 * store), so a test can make a certificate authority of its own trusted in
 * a prefix of its own and nowhere else.
 *
 *   trust_root.exe add|remove CERTIFICATE.der
 *
 * Prints "added" or "removed"; exits non-zero with the error otherwise. */
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>

static int Fail(const char* what) {
  printf("%s failed %lu\n", what, (unsigned long)GetLastError());
  return 1;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HANDLE file = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return Fail("open");
  BYTE der[16384];
  DWORD size = 0;
  BOOL read = ReadFile(file, der, sizeof(der), &size, NULL);
  CloseHandle(file);
  if (!read || size == 0 || size == sizeof(der)) return Fail("read");

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) return Fail("store");
  int status = 0;
  if (wcscmp(argv[1], L"add") == 0) {
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, size,
                                         CERT_STORE_ADD_REPLACE_EXISTING, NULL)) {
      printf("added\n");
    } else {
      status = Fail("add");
    }
  } else {
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der, size);
    PCCERT_CONTEXT found =
        wanted ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                            wanted, NULL)
               : NULL;
    if (found && CertDeleteCertificateFromStore(found)) {
      printf("removed\n");
    } else {
      status = Fail("remove");
    }
    if (wanted) CertFreeCertificateContext(wanted);
  }
  CertCloseStore(store, 0);
  fflush(stdout);
  return status;
}
