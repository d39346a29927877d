-- The demo practice's staff: the demo login "qz-demo" belongs to the
-- practice's doctor, "qz-demo-assistant" to the medical assistant (demo.sh
-- creates both accounts).

INSERT INTO dem.name_gender_map (name, gender) VALUES
    ('Anna', 'f'), ('Lena', 'f'), ('Marie', 'f'), ('Sophie', 'f'), ('Johanna', 'f'),
    ('Paul', 'm'), ('Lukas', 'm'), ('Jonas', 'm'), ('Felix', 'm'), ('Friedrich', 'm');

WITH doctor AS (
    INSERT INTO dem.identity (gender, dob, title)
    VALUES ('f', '1971-03-14 11:11:11+01', 'Dr. med.')
    RETURNING pk
), doctor_name AS (
    INSERT INTO dem.names (id_identity, firstnames, lastnames, active)
    SELECT pk, 'Johanna', 'Lindqvist', true FROM doctor
)
INSERT INTO dem.staff (fk_identity, fk_role, db_user, short_alias, comment)
SELECT doctor.pk, r.pk, 'qz-demo', 'JoLi', 'die Demo-Anmeldung'
  FROM doctor, dem.staff_role r
 WHERE r.name = 'doctor';

WITH assistant AS (
    INSERT INTO dem.identity (gender, dob)
    VALUES ('f', '1994-09-02 11:11:11+02')
    RETURNING pk
), assistant_name AS (
    INSERT INTO dem.names (id_identity, firstnames, lastnames, active)
    SELECT pk, 'Lena', 'Brückner', true FROM assistant
)
INSERT INTO dem.staff (fk_identity, fk_role, db_user, short_alias)
SELECT assistant.pk, r.pk, 'qz-demo-assistant', 'LeBr'
  FROM assistant, dem.staff_role r
 WHERE r.name = 'medical assistant';
