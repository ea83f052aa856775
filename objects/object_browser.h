// The object browser's commands and workers: "Display objects" (command 104)
// lists the selected token's objects on a worker thread; "Delete" (command
// 105) destroys the selected objects on another and lists again.
#ifndef QUENVAR_OBJECT_BROWSER_H
#define QUENVAR_OBJECT_BROWSER_H

#include <windows.h>

#include "pkcs11.h"

// Command 104, on the UI thread. Does nothing while no slot row is selected.
void displayObjectsCommand(HWND mainWindow);

// Command 105, on the UI thread. Does nothing while no slot row or no object
// row is selected, or when the user answers No.
void deleteObjectsCommand(HWND mainWindow);

// What "Delete" destroys: the handles of the rows selected when the user gave
// the command, on the slot they were listed from.
struct ObjectRemoval {
    int slot;
    CK_SESSION_HANDLE session; // the slot's session when the user chose
    int count;
    CK_OBJECT_HANDLE handles[1]; // `count` entries
};
// malloc'd room for `count` handles, with the slot's session of now; null
// when there is no memory.
ObjectRemoval *newObjectRemoval(int slot, int count);

// On the window's thread: holds the buttons and lists the slot's objects on
// a worker (listObjectsWorker); its caller empties the object list first.
// False when the worker could not start (everything is given back).
bool startListing(int slot);

// Thread entries. listObjectsWorker's parameter is the slot (the selected slot
// row); its caller empties the object list first. removeObjectsWorker's is an
// ObjectRemoval from newObjectRemoval, freed by the worker.
DWORD WINAPI listObjectsWorker(LPVOID slot);
DWORD WINAPI removeObjectsWorker(LPVOID removal);

// Appends a row per token object of the slot's session to the object list and
// fills AppState.objectHandles. 0: listed to the end (or to the table's
// capacity); 1: the search could not start or C_FindObjects failed; 2: an
// object's attributes could not be read.
int listObjects(int slot);

// Row capacity of the object list: the entries of AppState.objectHandles.
int objectRowCapacity();

// Sent by a listing to the main window with a batch of finished rows (lParam);
// the main window passes it to insertObjectRowBatch on the UI thread. A batch
// that the listing hands over without waiting comes as
// WM_OBJECT_ROW_BATCH_HANDED and is freed by insertHandedObjectRowBatch.
enum { WM_OBJECT_ROW_BATCH = WM_APP + 16, WM_OBJECT_ROW_BATCH_HANDED = WM_APP + 17 };

// Inserts a batch of rows into the object list. Returns 1, or 0 when the list
// was emptied or another token selected since the listing began: the rows are
// then refused (and the listing stops at its next row).
LRESULT insertObjectRowBatch(LPARAM batch);
LRESULT insertHandedObjectRowBatch(LPARAM batch);

// The object list was emptied (its LVN_DELETEALLITEMS): a listing still
// running adds no more rows.
void noteObjectListCleared();

#endif
