/* A library to load in the tests: one export that answers a fixed number. */
#ifndef ZLV_DL_ANSWER
#define ZLV_DL_ANSWER 42
#endif
int zlv_dl_test_answer(void) { return ZLV_DL_ANSWER; }
