/* Telvane's record of changes to the customers and numbers, for Firebird 3, applied by
   create-db after firebird.sql (and to an existing database that lacks it).

   Every transaction that inserts, updates or deletes a row of TTelNo or MTokui adds one
   row here, whoever writes (a desk, an import, another program, a hand edit), and the row
   commits or rolls back with the change. The table only grows: its count and highest id
   change whenever a change is committed, so a desk that keeps the two master tables in
   memory (the call summary joins them there) reads them again only when these two values
   are no longer the ones it read before them. */
CREATE TABLE TMasterChange (
    ChangeID    BIGINT NOT NULL,
    ChangedAt   TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
    CONSTRAINT PK_TMasterChange PRIMARY KEY (ChangeID)
);

CREATE SEQUENCE TMasterChangeSeq;

SET TERM ^ ;

/* One row per transaction: the id this transaction added is kept in its context and
   added again if a statement's undo took the row away. */
CREATE PROCEDURE TMaster_Changed
AS
    DECLARE Id BIGINT;
    DECLARE Done INTEGER;
BEGIN
    Id = RDB$GET_CONTEXT('USER_TRANSACTION', 'TELVANE_MASTER_CHANGE');
    IF (Id IS NOT NULL) THEN
        IF (EXISTS (SELECT 1 FROM TMasterChange WHERE ChangeID = :Id)) THEN
            EXIT;
    Id = NEXT VALUE FOR TMasterChangeSeq;
    INSERT INTO TMasterChange (ChangeID) VALUES (:Id);
    Done = RDB$SET_CONTEXT('USER_TRANSACTION', 'TELVANE_MASTER_CHANGE', :Id);
END^

CREATE TRIGGER TTelNo_Changed FOR TTelNo ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 0 AS
BEGIN
    EXECUTE PROCEDURE TMaster_Changed;
END^

CREATE TRIGGER MTokui_Changed FOR MTokui ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 0 AS
BEGIN
    EXECUTE PROCEDURE TMaster_Changed;
END^

SET TERM ; ^

/* The record is the triggers' to write, whichever user's statement fires them; any
   account may read it. */
GRANT SELECT, INSERT ON TMasterChange TO PROCEDURE TMaster_Changed;
GRANT USAGE ON SEQUENCE TMasterChangeSeq TO PROCEDURE TMaster_Changed;
GRANT EXECUTE ON PROCEDURE TMaster_Changed TO TRIGGER TTelNo_Changed;
GRANT EXECUTE ON PROCEDURE TMaster_Changed TO TRIGGER MTokui_Changed;
GRANT SELECT ON TMasterChange TO PUBLIC;
COMMIT;
