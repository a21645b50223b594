/** @file
  Doubly linked lists with a sentinel head.
**/
#include <Library/BaseLib.h>

// Keeps circular lists whose head is a bare link and not an element, so insertion and removal need
// no NULL or end cases. An empty list is a head that points to itself, and a head must be set up
// this way before other calls use it. Walks start with GetFirstNode, advance with GetNextNode and
// stop when IsNull finds the head again. Nothing is allocated or locked here; callers own the
// entries.
LIST_ENTRY *
EFIAPI
InitializeListHead (IN OUT LIST_ENTRY *ListHead)
{
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink    = ListHead;
  return ListHead;
}

LIST_ENTRY *
EFIAPI
InsertHeadList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry)
{
  // Entry copies the old first link before the head is overwritten. On an empty list that link is
  // the head itself, so the next steps set both of its links to Entry.
  Entry->ForwardLink            = ListHead->ForwardLink;
  Entry->BackLink               = ListHead;
  Entry->ForwardLink->BackLink  = Entry;
  ListHead->ForwardLink         = Entry;
  return ListHead;
}

LIST_ENTRY *
EFIAPI
InsertTailList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry)
{
  Entry->ForwardLink            = ListHead;
  Entry->BackLink               = ListHead->BackLink;
  Entry->BackLink->ForwardLink  = Entry;
  ListHead->BackLink            = Entry;
  return ListHead;
}

// An empty list yields the head itself, so test with IsNull before using the result as an element.
LIST_ENTRY *
EFIAPI
GetFirstNode (IN CONST LIST_ENTRY *List)
{
  return List->ForwardLink;
}

LIST_ENTRY *
EFIAPI
GetNextNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  (VOID)List;
  return Node->ForwardLink;
}

LIST_ENTRY *
EFIAPI
GetPreviousNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  (VOID)List;
  return Node->BackLink;
}

BOOLEAN
EFIAPI
IsListEmpty (IN CONST LIST_ENTRY *ListHead)
{
  return (BOOLEAN)(ListHead->ForwardLink == ListHead);
}

// True when the walk is back at the head; it does not test for a NULL pointer.
BOOLEAN
EFIAPI
IsNull (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  return (BOOLEAN)(Node == List);
}

BOOLEAN
EFIAPI
IsNodeAtEnd (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  // The head is excluded first, because in an empty list its BackLink is the head too.
  return (BOOLEAN)(!IsNull (List, Node) && List->BackLink == Node);
}

LIST_ENTRY *
EFIAPI
SwapListEntries (IN OUT LIST_ENTRY *FirstEntry, IN OUT LIST_ENTRY *SecondEntry)
{
  if (FirstEntry == SecondEntry) {
    return SecondEntry;
  }
  //
  // Take FirstEntry out and put it back right after SecondEntry; then move
  // SecondEntry to where FirstEntry was.
  //
  LIST_ENTRY  *Ptr = RemoveEntryList (FirstEntry);
  if (Ptr == SecondEntry) {
    // Adjacent: FirstEntry goes after SecondEntry and we are done.
    InsertHeadList (SecondEntry, FirstEntry);
    return SecondEntry;
  }
  InsertHeadList (SecondEntry, FirstEntry);
  RemoveEntryList (SecondEntry);
  // Ptr still marks the old place of FirstEntry. Swapping A and C in A B C gives B C, then B C A,
  // then B A, and here C B A.
  InsertTailList (Ptr, SecondEntry);
  return SecondEntry;
}

// Returns the follower, which is the head if Entry was last. Entry keeps its old links, so it must
// not be removed again before it is reinserted.
LIST_ENTRY *
EFIAPI
RemoveEntryList (IN CONST LIST_ENTRY *Entry)
{
  Entry->ForwardLink->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Entry->ForwardLink;
  return Entry->ForwardLink;
}
